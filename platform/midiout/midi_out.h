#pragma once
// MIDI output service: the calls the transmitter and port discovery are
// written against, implemented over the Linux MIDI systems (ALSA sequencer,
// JACK) and, in tests, over a scripted device.
//
// Device numbers are a snapshot. midiOutGetNumDevs() takes it; the number
// keeps the port's address (ALSA client:port, JACK port name) until the next
// snapshot, and midiOutOpen() opens that address or fails if it has gone.
// Hardware ports are counted first, then router-like ports, then
// synthesizers. Our own ports are never counted, and a device that two
// systems both show is counted once.
#include <atomic>
#include <string>
#include <vector>

#include "platform/post_message.h"
#include "platform/win_types.h"

using MMRESULT = UINT;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MIDIERR_UNPREPARED = 64;
constexpr MMRESULT MIDIERR_STILLPLAYING = 65;
constexpr MMRESULT MIDIERR_NOTREADY = 67;
constexpr MMRESULT MIDIERR_NODEVICE = 68;  // the port has gone, or went away while open

constexpr UINT MAXPNAMELEN = 32;

// Device kinds (wTechnology)
constexpr WORD MOD_MIDIPORT = 1;
constexpr WORD MOD_SYNTH = 2;
constexpr WORD MOD_SQSYNTH = 3;
constexpr WORD MOD_FMSYNTH = 4;
constexpr WORD MOD_MAPPER = 5;
constexpr WORD MOD_WAVETABLE = 6;
constexpr WORD MOD_SWSYNTH = 7;

struct MIDIOUTCAPSA {
    WORD wMid;
    WORD wPid;
    DWORD vDriverVersion;
    char szPname[MAXPNAMELEN];  // zero-terminated, at most 31 characters
    WORD wTechnology;
    WORD wVoices;
    WORD wNotes;
    WORD wChannelMask;
    DWORD dwSupport;
};

// Header flags
constexpr DWORD MHDR_DONE = 0x00000001;
constexpr DWORD MHDR_PREPARED = 0x00000002;
constexpr DWORD MHDR_INQUEUE = 0x00000004;

// One long-message block. dwFlags is read by the owner's thread and written
// by the layer's callback thread, hence atomic; the layer clears MHDR_INQUEUE
// with release ordering before it reports the block done.
struct MIDIHDR {
    char* lpData = nullptr;
    DWORD dwBufferLength = 0;
    DWORD dwBytesRecorded = 0;
    DWORD_PTR dwUser = 0;
    std::atomic<DWORD> dwFlags{0};
    MIDIHDR* lpNext = nullptr;
    DWORD_PTR reserved = 0;
    DWORD dwOffset = 0;
};

struct MidiOutHandle;  // opaque, owned by the layer
using HMIDIOUT = MidiOutHandle*;

// Callback messages
constexpr UINT MOM_OPEN = 0x3C7;
constexpr UINT MOM_CLOSE = 0x3C8;
constexpr UINT MOM_DONE = 0x3C9;
// The MIDI system says the last block may have reached the device damaged;
// may follow MOM_DONE. dwParam1 is the block's MIDIHDR*, to tell which block
// it was: the header may already be done and back with its owner.
constexpr UINT MOM_DAMAGED = 0x3CA;

constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000;

// Runs on the layer's callback thread of the open device, one at a time,
// never from inside a call of the owner's. MOM_DONE: dwParam1 is the
// completed MIDIHDR*. MOM_CLOSE: the device or its MIDI system went away
// while open; dwParam1 is the block it held, returned without MOM_DONE, or
// 0 when it held none (every block it took was reported done).
using MidiOutProcPtr = void (*)(HMIDIOUT hmo, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                                DWORD_PTR dwParam2);

UINT midiOutGetNumDevs();
MMRESULT midiOutGetDevCapsA(UINT_PTR uDeviceID, MIDIOUTCAPSA* pmoc, UINT cbmoc);
MMRESULT midiOutOpen(HMIDIOUT* phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                     DWORD fdwOpen);
MMRESULT midiOutPrepareHeader(HMIDIOUT hmo, MIDIHDR* pmh, UINT cbmh);
// Accepts complete SysEx messages back to back and sends them paced by the
// line model (10 bits a byte at 28,125 bit/s) from this moment on.
MMRESULT midiOutLongMsg(HMIDIOUT hmo, MIDIHDR* pmh, UINT cbmh);
MMRESULT midiOutUnprepareHeader(HMIDIOUT hmo, MIDIHDR* pmh, UINT cbmh);
// Safe at any moment, also with a block in flight: output stops at once, and
// when it returns no callback is running or will run and the block's memory
// is no longer touched.
MMRESULT midiOutClose(HMIDIOUT hmo);

// Stops the output for good, at once: nothing more reaches the device, a
// block it held goes back to its owner without MOM_DONE, later blocks are
// refused with MIDIERR_NODEVICE. For a transfer already known to have
// failed; may be called from the callback. The handle is still closed with
// midiOutClose. The service does the same by itself when the device is lost.
MMRESULT midiOutAbort(HMIDIOUT hmo);

// Bytes of the block in flight that the device has put on the line so far
// (0 when it holds none). MMSYSERR_NOTSUPPORTED when its system cannot tell.
MMRESULT midiOutGetBytesPlayed(HMIDIOUT hmo, DWORD* pcbPlayed);

// A port's whole name and its address within its system, as numbered by the
// last snapshot. The name is distinct among the snapshot's entries.
struct MIDIOUTINFO {
    std::string name;
    std::string address;  // "alsa:20:0", "jack:system:midi_playback_1": stable while the port exists
    std::string client;   // the program or device the port belongs to ("UM-ONE", "system"); may be empty
    // The same for the same device after a replug, within its system (ALSA:
    // its client and port names); otherwise its address.
    std::string identity;
};
MMRESULT midiOutGetDevInfo(UINT_PTR uDeviceID, MIDIOUTINFO* pInfo);

// The MIDI systems ("jack", as addresses are qualified) whose server is there
// but did not answer when the last snapshot was taken: their ports are
// missing from it. Empty when every system answered or none was asked.
std::vector<std::string> midiOutGetSilentSystems();

// While set, the service posts nMsg (wParam 0, lParam 0) to hWnd when ports
// appear or go; a fresh midiOutGetNumDevs() then sees them. A burst of
// changes is one message: none is posted again until that snapshot has been
// taken. A null hWnd stops it; when the call returns, nothing more is posted
// to the old target.
void midiOutSetPortsNotify(HWND hWnd, UINT nMsg);

// Milliseconds of the monotonic clock, wrapping at 2^32.
DWORD timeGetTime();
