#include "syx_transmitter.h"

#include <cstdint>
#include <cstdlib>

// The records' texts are English; marked here for the translation tools,
// they are translated where they are shown. This library needs no Qt.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(scope, text) text
#endif

namespace {

const char kDeviceError[] = QT_TRANSLATE_NOOP("Reflasher", "MIDI Device Error");
const char kOpenFailed[] = QT_TRANSLATE_NOOP("Reflasher", "Failed to open MIDI output");
const char kBuffersFailed[] = QT_TRANSLATE_NOOP("Reflasher", "Failed to initialize MIDI buffers");
const char kTransmitFailed[] = QT_TRANSLATE_NOOP("Reflasher", "Failed to transmit MIDI data");
const char kClosing[] = QT_TRANSLATE_NOOP("Reflasher", "Closing MIDI device.");
const char kComplete[] = QT_TRANSLATE_NOOP("Reflasher", "Transmission complete...");

// Blocks after the first; the first is the whole image.
constexpr DWORD kLaterBlockSize = 512;
// Added to the first block's line time: the device's own reception margin.
constexpr int kFirstBlockExtraMs = 500;
// The highest position while the device still holds data; 99 is the final wait.
constexpr int kLastLinePosition = 98;

// Bytes of the SysEx message at p: through its F7, or all that is left.
DWORD MessageLength(const BYTE* p, DWORD nLeft)
{
    for (DWORD i = 1; i < nLeft; ++i)
        if (p[i] == 0xF7)
            return i + 1;
    return nLeft;
}

}  // namespace

int LineTimeMs(DWORD nBytes)
{
    // n x 10 bits / 28,125 bit/s = n x 16/45 ms, rounded to the nearest
    // millisecond (there are no exact halves). Fits in 32 bits for every n.
    const std::uint64_t n = nBytes;
    return static_cast<int>((32 * n + 45) / 90);
}

SYXTransmitter::~SYXTransmitter()
{
    Close();
}

void SYXTransmitter::SetNotify(HWND hWnd, UINT nMsg)
{
    m_hNotifyWnd.store(hWnd, std::memory_order_relaxed);
    m_nNotifyMsg.store(nMsg, std::memory_order_relaxed);
}

void SYXTransmitter::SetMessagePause(int nMs)
{
    m_nMessagePauseMs = nMs > 0 ? nMs : 0;
}

void SYXTransmitter::Start(UINT nDevice, BYTE* pData, DWORD nLength, bool bOwnsData)
{
    if (m_hMidiOut.load(std::memory_order_relaxed) != nullptr)
        Close();
    m_pImage = pData;
    m_nImageLength = nLength;
    m_bOwnsImage = bOwnsData;
    try {
        HMIDIOUT hmo = nullptr;
        const MMRESULT opened = midiOutOpen(&hmo, nDevice, reinterpret_cast<DWORD_PTR>(&MidiOutProc),
                                            reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
        m_mmResult.store(opened, std::memory_order_relaxed);
        if (opened != MMSYSERR_NOERROR)
            throw Except(kOpenFailed, kDeviceError);
        m_hMidiOut.store(hmo, std::memory_order_relaxed);

        m_pCursor = m_pImage;
        m_nUnqueued = nLength;
        m_nBlockSize = nLength;  // the first block is the whole image
        m_nQueued.store(0);
        m_nLineTime = 0;
        m_dwSendTime = timeGetTime();
        m_hdr.dwFlags.store(0);
        m_bSucceeded.store(false);
        m_nPosition = 0;

        SendNext();
        // With a pause after each message the margin follows the last one.
        if (m_nMessagePauseMs == 0)
            m_nLineTime += kFirstBlockExtraMs;
        if (m_mmResult.load(std::memory_order_relaxed) != MMSYSERR_NOERROR)
            throw Except(kBuffersFailed, kDeviceError);
        // A device that tells what it has played is pumped while it plays.
        DWORD played = 0;
        if ((m_hdr.dwFlags.load(std::memory_order_acquire) & MHDR_INQUEUE)
            && midiOutGetBytesPlayed(hmo, &played) == MMSYSERR_NOERROR)
            PostNotify(TimeToWait());
    } catch (const Except&) {
        Close();
        throw;
    }
}

void SYXTransmitter::SendNext()
{
    if (m_hdr.dwFlags.load(std::memory_order_acquire) & MHDR_INQUEUE)
        return;  // the device still holds the last block
    const int w = TimeToWait();
    if (w > 0) {
        PostNotify(w);
        return;
    }
    if (m_nMessagePauseMs > 0)
        m_nBlockSize = MessageLength(m_pCursor, m_nUnqueued);
    if (m_nBlockSize > m_nUnqueued)
        m_nBlockSize = m_nUnqueued;
    if (m_nBlockSize == 0)
        return;

    const HMIDIOUT hmo = m_hMidiOut.load(std::memory_order_relaxed);
    m_hdr.lpData = reinterpret_cast<char*>(m_pCursor);
    m_hdr.dwBufferLength = m_nBlockSize;
    m_hdr.dwFlags.store(0);

    // A failure is recorded only when there is one: m_mmResult is known to be
    // 0 here, and a loss of the device reported meanwhile from the callback
    // thread must not be overwritten by a success.
    const MMRESULT prepared = midiOutPrepareHeader(hmo, &m_hdr, sizeof m_hdr);
    if (prepared != MMSYSERR_NOERROR) {
        m_mmResult.store(prepared, std::memory_order_relaxed);
        return;
    }
    m_nUnqueued -= m_nBlockSize;
    m_pCursor += m_nBlockSize;
    m_nLineTime = LineTimeMs(m_nBlockSize);
    if (m_nMessagePauseMs > 0)
        m_nLineTime += m_nMessagePauseMs + (m_nUnqueued == 0 ? kFirstBlockExtraMs : 0);
    // Taken after the prepare, immediately before the block is handed over.
    m_dwSendTime = timeGetTime();
    const MMRESULT sent = midiOutLongMsg(hmo, &m_hdr, sizeof m_hdr);
    if (sent != MMSYSERR_NOERROR) {
        m_mmResult.store(sent, std::memory_order_relaxed);
        return;
    }
    m_nQueued.fetch_add(m_hdr.dwBufferLength);
    m_nBlockSize = kLaterBlockSize;
}

int SYXTransmitter::Pump()
{
    if (m_hMidiOut.load(std::memory_order_relaxed) == nullptr)
        return 0;
    if (m_bSucceeded.load())
        throw Success(kClosing, kComplete);  // what the system says from now on changes nothing
    SendNext();
    if (m_mmResult.load(std::memory_order_relaxed) != MMSYSERR_NOERROR) {
        Close();
        throw Except(kTransmitFailed, kDeviceError);
    }
    const DWORD s = m_nQueued.load() + m_nUnqueued;
    if (s != 0) {
        // The share of the image on the line so far: the blocks done and what
        // the device has played of the one it holds.
        std::uint64_t played = m_nImageLength - s;
        bool tracking = false;
        if (m_hdr.dwFlags.load(std::memory_order_acquire) & MHDR_INQUEUE) {
            DWORD inBlock = 0;
            if (midiOutGetBytesPlayed(m_hMidiOut.load(std::memory_order_relaxed), &inBlock) == MMSYSERR_NOERROR) {
                played += inBlock;
                tracking = true;
            }
        }
        const int share = static_cast<int>(played * 100 / m_nImageLength);
        const int pos = Advance(share < kLastLinePosition ? share : kLastLinePosition);
        // A device that tells what it has played is asked again before long,
        // so the position moves while it holds the block; its completion
        // notification ends the wait.
        if (tracking) {
            const int w = TimeToWait();
            if (w > 0)
                PostNotify(w);
        }
        return pos;
    }
    const int w = TimeToWait();
    if (w > 0) {
        PostNotify(w);
        return Advance(99);
    }
    m_bSucceeded.store(true);
    throw Success(kClosing, kComplete);
}

int SYXTransmitter::Advance(int nPos)
{
    if (nPos > m_nPosition)
        m_nPosition = nPos;
    return m_nPosition;
}

int SYXTransmitter::TimeToWait() const
{
    // Both differences are taken modulo 2^32 and read as signed, so a wrap of
    // the millisecond counter since the send does no harm.
    const DWORD elapsed = timeGetTime() - m_dwSendTime;
    return static_cast<int>(static_cast<DWORD>(m_nLineTime) - elapsed);
}

int SYXTransmitter::TimeLeft() const
{
    if (m_hMidiOut.load(std::memory_order_relaxed) == nullptr)
        return 0;
    std::int64_t left = TimeToWait();
    if (left < 0)
        left = 0;
    if (m_nUnqueued > 0) {
        DWORD messages = 0;
        for (DWORD i = 0; i < m_nUnqueued; ++i)
            messages += m_pCursor[i] == 0xF0;
        left += LineTimeMs(m_nUnqueued) + std::int64_t{messages} * m_nMessagePauseMs + kFirstBlockExtraMs;
    }
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

void SYXTransmitter::Close()
{
    const HMIDIOUT hmo = m_hMidiOut.load(std::memory_order_relaxed);
    if (hmo != nullptr) {
        midiOutUnprepareHeader(hmo, &m_hdr, sizeof m_hdr);
        // Returns only when no callback runs or will run, and the device no
        // longer reads the image: it can be released below.
        midiOutClose(hmo);
        m_hMidiOut.store(nullptr, std::memory_order_relaxed);
    }
    if (m_pImage != nullptr) {
        if (m_bOwnsImage)
            std::free(m_pImage);
        m_pImage = nullptr;
        m_nImageLength = 0;
    }
}

bool SYXTransmitter::IsOpen() const
{
    return m_hMidiOut.load(std::memory_order_relaxed) != nullptr;
}

void SYXTransmitter::OnBlockDone(MIDIHDR* pHdr)
{
    if (m_mmResult.load(std::memory_order_relaxed) != MMSYSERR_NOERROR)
        return;  // a failure is recorded: the header is left for Close
    m_nQueued.fetch_sub(pHdr->dwBufferLength);
    midiOutUnprepareHeader(m_hMidiOut.load(std::memory_order_relaxed), pHdr, sizeof *pHdr);
    PostNotify(0);
}

void SYXTransmitter::OnDeviceLost()
{
    // The held block never reached the device whole: the next Pump closes and
    // reports the transfer failed.
    m_mmResult.store(MIDIERR_NODEVICE, std::memory_order_relaxed);
    PostNotify(0);
}

void SYXTransmitter::OnBlockDamaged()
{
    // Also after the block was done: a device that got a damaged image will
    // not reboot, so the user must be told to retry rather than to wait.
    if (m_bSucceeded.load())
        return;
    m_mmResult.store(MMSYSERR_ERROR, std::memory_order_relaxed);
    // Decided: the rest of the image is not worth sending.
    midiOutAbort(m_hMidiOut.load(std::memory_order_relaxed));
    PostNotify(0);
}

void SYXTransmitter::PostNotify(LPARAM lParam)
{
    const UINT msg = m_nNotifyMsg.load(std::memory_order_relaxed);
    if (msg != 0)
        PostMessage(m_hNotifyWnd.load(std::memory_order_relaxed), msg, 0, lParam);
}

void SYXTransmitter::MidiOutProc(HMIDIOUT, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR)
{
    auto* self = reinterpret_cast<SYXTransmitter*>(dwInstance);
    if (wMsg == MOM_DONE) {
        auto* hdr = reinterpret_cast<MIDIHDR*>(dwParam1);
        if (hdr->dwFlags.load(std::memory_order_acquire) & MHDR_PREPARED)
            self->OnBlockDone(hdr);
    } else if (wMsg == MOM_CLOSE) {
        // Gone after the device had played every block it took: no failure
        // (a device rebooting into its new software leaves the system). A
        // later block would still be refused by the layer.
        if (dwParam1 != 0)
            self->OnDeviceLost();
        else
            self->PostNotify(0);
    } else if (wMsg == MOM_DAMAGED) {
        self->OnBlockDamaged();
    }
}
