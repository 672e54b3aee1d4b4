#pragma once
// Sends a SysEx image to one MIDI output device as long-message blocks,
// paced by a model of the MIDI line: 10 bits a byte at 28,125 bit/s, 90 % of
// the 31,250 bit/s MIDI rate. The owner drives it from its own thread:
// Start, then Pump after each notification once TimeToWait allows, until
// Pump throws Success (completion) or Except (failure).
#include <atomic>

#include "platform/midiout/midi_out.h"
#include "platform/post_message.h"

// The message the transmitter's owner has it post (SetNotify): call Pump
// again once TimeToWait allows.
constexpr UINT WM_TRANSMITTER_NOTIFY = WM_USER + 11;

class SYXTransmitter {
public:
    // End of a transfer, thrown by value. The texts are static.
    struct Except {
        Except(const char* pszText, const char* pszCaption) : m_pszText(pszText), m_pszCaption(pszCaption) {}
        const char* m_pszText;
        const char* m_pszCaption;
    };
    struct Success : Except {
        using Except::Except;
    };

    SYXTransmitter() = default;
    ~SYXTransmitter();
    SYXTransmitter(const SYXTransmitter&) = delete;
    SYXTransmitter& operator=(const SYXTransmitter&) = delete;

    void SetNotify(HWND hWnd, UINT nMsg);
    // A pause after each SysEx message, for interfaces and devices that
    // need one: from the next Start on, each message is a block of its own,
    // and the next follows its line time plus nMs later (the 500 ms margin
    // then comes after the last). 0, the default, sends the image as one
    // block.
    void SetMessagePause(int nMs);
    // With bOwnsData the transmitter takes the image (malloc'd) at the call,
    // whether Start returns or throws, and frees it in Close.
    void Start(UINT nDevice, BYTE* pData, DWORD nLength, bool bOwnsData);
    int Pump();
    int TimeToWait() const;
    // Milliseconds until the whole transfer is over: the wait for the block
    // handed over, and the line time and pauses of what is still to come.
    int TimeLeft() const;
    void Close();
    bool IsOpen() const;

private:
    void SendNext();
    int Advance(int nPos);  // the position to show: never below one shown before
    void OnBlockDone(MIDIHDR* pHdr);    // on the MIDI output layer's callback thread
    void OnDeviceLost();                // on the MIDI output layer's callback thread
    void OnBlockDamaged();              // on the MIDI output layer's callback thread
    void PostNotify(LPARAM lParam);     // on either thread
    // On the MIDI output layer's callback thread.
    static void MidiOutProc(HMIDIOUT hmo, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2);

    BYTE* m_pImage = nullptr;
    DWORD m_nImageLength = 0;
    bool m_bOwnsImage = false;
    BYTE* m_pCursor = nullptr;
    DWORD m_nBlockSize = 0;
    DWORD m_nUnqueued = 0;
    std::atomic<DWORD> m_nQueued{0};
    DWORD m_dwSendTime = 0;
    int m_nLineTime = 0;
    int m_nPosition = 0;  // the highest position Pump has returned in this transfer
    int m_nMessagePauseMs = 0;
    std::atomic<MMRESULT> m_mmResult{MMSYSERR_NOERROR};
    std::atomic<bool> m_bSucceeded{false};  // Pump has thrown Success for this transfer
    std::atomic<HMIDIOUT> m_hMidiOut{nullptr};
    MIDIHDR m_hdr;
    std::atomic<HWND> m_hNotifyWnd{nullptr};
    std::atomic<UINT> m_nNotifyMsg{WM_USER};
};

// Line time of n bytes in milliseconds: n x 10 bits / 28,125 bit/s, rounded.
// 27,428 bytes -> 9,752 ms.
int LineTimeMs(DWORD nBytes);
