<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>Reflasher</name>
    <message>
        <source>Select the MIDI output &amp;port that your device is connected to:</source>
        <translation>&amp;MIDI-Ausgang wählen, an dem Ihr Gerät angeschlossen ist:</translation>
    </message>
    <message>
        <source>Please read instructions before attempting update.</source>
        <translation>Bitte vor dem Aktualisieren die Anleitung lesen.</translation>
    </message>
    <message>
        <source>Do not disconnect the device while update is in progress.</source>
        <translation>Das Gerät während der Aktualisierung nicht trennen.</translation>
    </message>
    <message>
        <source>&amp;Update</source>
        <translation>&amp;Starten</translation>
    </message>
    <message>
        <source>Update progress</source>
        <translation>Fortschritt der Aktualisierung</translation>
    </message>
    <message>
        <source>E&amp;xit</source>
        <translation>&amp;Beenden</translation>
    </message>
    <message>
        <source>&amp;Instructions</source>
        <translation>A&amp;nleitung</translation>
    </message>
    <message>
        <source>&lt;No MIDI output port available&gt;</source>
        <translation>&lt;Kein MIDI-Ausgang verfügbar&gt;</translation>
    </message>
    <message>
        <source>&lt;%1 is no longer available&gt;</source>
        <translation>&lt;%1 ist nicht mehr verfügbar&gt;</translation>
    </message>
    <message>
        <source>Do you really want to cancel?</source>
        <translation>Möchten Sie wirklich abbrechen?</translation>
    </message>
    <message>
        <source>Load in progress...</source>
        <translation>Übertragung läuft...</translation>
    </message>
    <message>
        <source>Failed to load application image.</source>
        <translation>Das Software-Abbild konnte nicht geladen werden.</translation>
    </message>
    <message>
        <source>Internal error</source>
        <translation>Interner Fehler</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Abbrechen</translation>
    </message>
    <message>
        <source>Do you really want to exit?</source>
        <translation>Möchten Sie das Programm wirklich beenden?</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Failed to create HTML file.</source>
        <translation>Die HTML-Datei konnte nicht erstellt werden.</translation>
    </message>
    <message>
        <source>Instructions...</source>
        <translation>Anleitung...</translation>
    </message>
    <message>
        <source>The instructions page could not be opened. Open it in your browser:
</source>
        <translation>Die Anleitung konnte nicht geöffnet werden. Öffnen Sie sie in Ihrem Browser:
</translation>
    </message>
    <message>
        <source>&amp;Move</source>
        <translation>&amp;Verschieben</translation>
    </message>
    <message>
        <source>&amp;Close	Alt+F4</source>
        <translation>&amp;Schließen	Alt+F4</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Warnung</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>Failed to launch help.</source>
        <translation>Die Hilfe konnte nicht gestartet werden.</translation>
    </message>
    <message>
        <source>MIDI Device Error</source>
        <translation>MIDI-Gerätefehler</translation>
    </message>
    <message>
        <source>Failed to open MIDI output</source>
        <translation>Der MIDI-Ausgang konnte nicht geöffnet werden</translation>
    </message>
    <message>
        <source>Failed to initialize MIDI buffers</source>
        <translation>Die MIDI-Puffer konnten nicht eingerichtet werden</translation>
    </message>
    <message>
        <source>Failed to transmit MIDI data</source>
        <translation>Die MIDI-Daten konnten nicht übertragen werden</translation>
    </message>
    <message>
        <source>Closing MIDI device.</source>
        <translation>Das MIDI-Gerät wird geschlossen.</translation>
    </message>
    <message>
        <source>Transmission complete...</source>
        <translation>Übertragung abgeschlossen...</translation>
    </message>
    <message>
        <source>About Reflasher</source>
        <extracomment>The About box&apos;s caption</extracomment>
        <translation>Über Reflasher</translation>
    </message>
    <message>
        <source>&amp;About Reflash...</source>
        <extracomment>The window menu&apos;s entry for the About box</extracomment>
        <translation>Ü&amp;ber Reflash...</translation>
    </message>
    <message>
        <source>This program will update your KV-51 AVR software to ver. 1.4</source>
        <extracomment>The update dialog&apos;s first line; it must fit on one line of the dialog</extracomment>
        <translation>Aktualisiert die AVR-Software Ihres KV-51 auf Version 1.4</translation>
    </message>
    <message>
        <source>Please wait until the KV-51 has rebooted

  If this has not happened in 1 minute, the update
          failed and you will have to retry.
</source>
        <extracomment>Shown when the transfer is complete; keep the line breaks</extracomment>
        <translation>Bitte warten Sie, bis das KV-51 neu gestartet ist.

  Ist das nicht innerhalb von 1 Minute geschehen,
          ist die Aktualisierung fehlgeschlagen und muss
          wiederholt werden.
</translation>
    </message>
</context>
</TS>
