// The stand-in behaves as the wave-out and event operations it replaces,
// where the audio output thread relies on it.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "winmm_standin/mmsystem.hpp"
#include "winmm_standin/test.hpp"

namespace {

namespace st = winmm_standin::test;
using namespace std::chrono_literals;

// The block size and byte rate must agree with the other fields: 2 channels of 2 bytes make a
// 4-byte block, and 48000 blocks a second make 192000 bytes. The pacing checks below also depend
// on the 48000 Hz rate.
WAVEFORMATEX cd_format() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = 48000;
  f.nAvgBytesPerSec = 48000 * 4;
  f.nBlockAlign = 4;
  f.wBitsPerSample = 16;
  return f;
}

class WaveOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st::reset();
    // Auto-reset and initially unset: a successful wait consumes the signal, so a test can tell
    // one device notification from the next.
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
  }
  void TearDown() override {
    CloseHandle(event);
    st::reset();
  }

  // Selects the device before opening, since the open call itself only names WAVE_MAPPER. EXPECT
  // does not stop the test, so a failed open can return null and callers check for that.
  HWAVEOUT open(st::DeviceKind kind) {
    st::use_device(kind);
    WAVEFORMATEX f = cd_format();
    HWAVEOUT out = nullptr;
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT),
              MMSYSERR_NOERROR);
    return out;
  }

  // The header points into the samples of the same object, so a Buffer must not be copied or
  // moved: the copy's header would still refer to the original's storage. It must also outlive its
  // time in the device queue.
  struct Buffer {
    std::array<std::int16_t, 1024> samples{};
    WAVEHDR header{};
    Buffer() {
      header.lpData = reinterpret_cast<LPSTR>(samples.data());
      // The length is in bytes: 1024 samples of 2 bytes give 2048, or 512 stereo frames.
      header.dwBufferLength = sizeof(samples);
    }
  };

  // Keeps six buffers queued on an open device for a while, then closes it:
  // 512 stereo frames at 48 kHz last 10.67 ms, so about 94 buffers a second
  // finish when the device plays at the format's rate.
  void expect_real_rate(HWAVEOUT out, std::chrono::milliseconds span) {
    // These buffers live on this stack frame while the device holds their headers, so the queue
    // has to be emptied before returning.
    std::array<Buffer, 6> buffers;
    for (Buffer& b : buffers) {
      waveOutPrepareHeader(out, &b.header, sizeof(WAVEHDR));
      waveOutWrite(out, &b.header, sizeof(WAVEHDR));
    }
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < span) {
      // The timeout makes the loop look at the flags and the clock again even without a signal.
      // Six buffers hold about 64 ms of sound, so a 20 ms wait does not drain the queue.
      WaitForSingleObject(event, 20);
      for (Buffer& b : buffers) {
        // Several completions can merge into one auto-reset signal, so a wake scans all six
        // headers instead of assuming one finished. A done buffer is still prepared and can be
        // written again directly.
        if (b.header.dwFlags & WHDR_DONE) waveOutWrite(out, &b.header, sizeof(WAVEHDR));
      }
    }
    // Uses the time really elapsed, because the last wait may run past the requested span.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The completed count is divided by this run's time alone, so it has to start from zero when
    // the device is opened.
    double per_second = static_cast<double>(st::counters().completed) / seconds;
    // Generous bounds: CI runs many tests at once.
    EXPECT_GT(per_second, 60.0);
    // The nominal rate is 48000 / 512 = 93.75 buffers a second. A device that finished writes at
    // once would go far beyond this limit.
    EXPECT_LT(per_second, 110.0);
    // Reset must come first: unpreparing or closing with buffers still queued is refused with
    // WAVERR_STILLPLAYING.
    EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    for (Buffer& b : buffers)
      EXPECT_EQ(waveOutUnprepareHeader(out, &b.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  }

  HANDLE event = nullptr;
};

TEST(Events, AutoResetWakesOneWaitAndManualResetStaysSet) {
  // The second argument selects manual reset and the third the initial state, so this event starts
  // unset and the next one starts set.
  HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(automatic, 1), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(SetEvent(automatic));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // The wait before this one consumed the single signal, so nothing is left for a second.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // A set from another thread ends a long wait early.
  auto start = std::chrono::steady_clock::now();
  // The sleep lets the main thread start waiting first. If it is late, the event stays set until
  // the wait takes it, so the result is the same.
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    SetEvent(automatic);
  });
  EXPECT_EQ(WaitForSingleObject(automatic, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  // Joining before the handles are closed ensures the setter no longer uses the event.
  setter.join();
  // Two seconds lies well below the 5000 ms timeout, so passing shows the wait was woken and did
  // not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  EXPECT_TRUE(CloseHandle(automatic));
  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_FALSE(CloseHandle(automatic));
  // A closed handle gives WAIT_FAILED, which callers can tell apart from an ordinary timeout.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(automatic));
}

// The UTF-16 description is read back as the pthread name. Linux allows 15 characters plus the
// terminator, which is why the buffer has 16 bytes; this name needs 12. The string is read only
// after the join.
TEST(Events, ThreadDescriptionNamesTheThread) {
  std::string name;
  std::thread t([&] {
    EXPECT_EQ(SetThreadDescription(GetCurrentThread(), u"ostrel audio"), 0);
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    name = buffer;
  });
  t.join();
  EXPECT_EQ(name, "ostrel audio");
}

// A long run records about 94 writes a second; the record stays bounded and
// keeps the newest calls in order.
TEST(Events, TheRecordOfCallsKeepsTheNewest) {
  st::reset();
  // The results are ignored, as only the recording matters. With the CreateEventW below, 10001
  // calls are made, so the newest 4096 are 4095 CloseHandle entries followed by CreateEventW.
  for (int i = 0; i < 10000; ++i) CloseHandle(reinterpret_cast<HANDLE>(std::uintptr_t{1}));
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // Taken before the event is closed, otherwise the last entry would be CloseHandle.
  std::vector<std::string> calls = st::calls();
  EXPECT_EQ(calls.size(), 4096u);
  EXPECT_EQ(calls.front(), "CloseHandle");
  EXPECT_EQ(calls.back(), "CreateEventW");
  EXPECT_TRUE(CloseHandle(event));
  st::reset();
  EXPECT_TRUE(st::calls().empty());
}

// Walks two buffers through the whole life of a header. The manual device finishes buffers when
// st::complete is called, so flags and signals can be checked exactly between steps.
TEST_F(WaveOutTest, HeaderRulesAndTheDeviceSignals) {
  HWAVEOUT out = open(st::DeviceKind::Manual);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(st::opened_device(), "manual");
  // This wait also consumes the open signal, so the later check that writing signals nothing is
  // not misled by it.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // WOM_OPEN

  Buffer a, b;
  EXPECT_EQ(waveOutWrite(out, &a.header, sizeof(WAVEHDR)), static_cast<MMRESULT>(WAVERR_UNPREPARED));
  EXPECT_EQ(waveOutPrepareHeader(out, &a.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutPrepareHeader(out, &b.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(a.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED));
  // A size too small for a WAVEHDR is refused even though this header is already prepared.
  EXPECT_EQ(waveOutPrepareHeader(out, &a.header, 4), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));

  // Marking the first and last samples lets the capture check show that both ends of the buffer
  // arrived.
  a.samples[0] = 1234;
  a.samples[1023] = -7;
  EXPECT_EQ(waveOutWrite(out, &a.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutWrite(out, &b.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(a.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_INQUEUE));
  EXPECT_EQ(waveOutWrite(out, &a.header, sizeof(WAVEHDR)), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  EXPECT_EQ(waveOutUnprepareHeader(out, &a.header, sizeof(WAVEHDR)),
            static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  EXPECT_EQ(waveOutClose(out), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  // The refused write, unprepare and close above left the queue as it was.
  EXPECT_EQ(st::queued(), 2u);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The device completes in order, sets the done flag and signals WOM_DONE.
  EXPECT_FALSE(st::complete(3));
  // The request for three, with two queued, completed nothing: after this call only the first
  // buffer is done.
  EXPECT_TRUE(st::complete(1));
  EXPECT_EQ(a.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
  EXPECT_EQ(b.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_INQUEUE));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  std::vector<std::int16_t> captured = st::captured();
  ASSERT_EQ(captured.size(), 1024u);
  EXPECT_EQ(captured[0], 1234);
  EXPECT_EQ(captured[1023], -7);

  // Reset hands back what is queued, marked done.
  EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
  EXPECT_EQ(b.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED | WHDR_DONE));
  EXPECT_EQ(st::queued(), 0u);
  EXPECT_EQ(st::captured().size(), 1024u);  // reset buffers are not played
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));

  // Unpreparing clears the prepared flag but leaves the done flag, as checked below.
  EXPECT_EQ(waveOutUnprepareHeader(out, &a.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutUnprepareHeader(out, &b.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(a.header.dwFlags, static_cast<DWORD>(WHDR_DONE));
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  // The reset signal was consumed earlier, so this one can only come from closing.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));  // WOM_CLOSE
  EXPECT_EQ(waveOutClose(out), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  // The header is unprepared by now, yet the error names the handle: the handle is checked before
  // the header.
  EXPECT_EQ(waveOutWrite(out, &a.header, sizeof(WAVEHDR)), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
}

TEST_F(WaveOutTest, OpenRefusesWhatItCannotPlayAndInjectedFaults) {
  struct Case {
    const char* what;
    WAVEFORMATEX format;
    DWORD flags;
    MMRESULT expected;
  };
  WAVEFORMATEX f = cd_format();
  WAVEFORMATEX float_format = f;
  float_format.wFormatTag = 3;
  WAVEFORMATEX six = f;
  six.nChannels = 6;
  WAVEFORMATEX bad_align = f;
  // Contradicts the other fields, since two 16-bit channels need 4 bytes a block.
  bad_align.nBlockAlign = 2;
  const Case cases[] = {
      {"pcm", f, CALLBACK_EVENT, MMSYSERR_NOERROR},
      {"float tag", float_format, CALLBACK_EVENT, WAVERR_BADFORMAT},
      {"six channels", six, CALLBACK_EVENT, WAVERR_BADFORMAT},
      {"block align", bad_align, CALLBACK_EVENT, WAVERR_BADFORMAT},
      {"window callback", f, CALLBACK_WINDOW, MMSYSERR_NOTSUPPORTED},
      {"query", f, CALLBACK_EVENT | WAVE_FORMAT_QUERY, MMSYSERR_NOERROR},
  };
  st::use_device(st::DeviceKind::Manual);
  for (const Case& c : cases) {
    // Starts null on each pass, so a non-null value means this case really opened a device that
    // needs closing.
    HWAVEOUT out = nullptr;
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &c.format, reinterpret_cast<DWORD_PTR>(event), 0, c.flags),
              c.expected)
        << c.what;
    if (out != nullptr) {
      EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    }
  }
  // Of the six cases, four are refused and the query only asks, leaving the plain PCM case as the
  // single open.
  EXPECT_EQ(st::counters().opens, 1u);  // a query opens nothing

  HWAVEOUT out = nullptr;
  st::set_faults({.open_error = MMSYSERR_ALLOCATED});
  EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT),
            static_cast<MMRESULT>(MMSYSERR_ALLOCATED));
  // Each call replaces the whole set of faults: the open error set before is gone by the time the
  // device is opened below.
  st::set_faults({.event_creation_fails = true});
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);

  // One write succeeds and the second fails with the given error.
  st::set_faults({.writes_before_failure = 1, .write_error = MMSYSERR_NODRIVER});
  out = open(st::DeviceKind::Manual);
  Buffer a, b;
  waveOutPrepareHeader(out, &a.header, sizeof(WAVEHDR));
  waveOutPrepareHeader(out, &b.header, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutWrite(out, &a.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutWrite(out, &b.header, sizeof(WAVEHDR)), static_cast<MMRESULT>(MMSYSERR_NODRIVER));
  // The failed write leaves the header prepared and not queued, so the caller still owns the
  // buffer.
  EXPECT_EQ(b.header.dwFlags, static_cast<DWORD>(WHDR_PREPARED));
  // The first buffer is still queued on the manual device, and closing would be refused without
  // this reset.
  waveOutReset(out);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(WaveOutTest, NullDevicePlaysBuffersAtTheirRealRate) {
  HWAVEOUT out = open(st::DeviceKind::Null);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(st::opened_device(), "null");
  expect_real_rate(out, 500ms);
}

// ALSA's null device and its file plugin take every write at once and
// report nothing queued: the stand-in plays them at the format's rate, as
// a sound card would, so a program feeding them does not spin.
TEST_F(WaveOutTest, AlsaDevicesThatNeverBlockPlayBuffersAtTheirRealRate) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("winmm_standin_paced_" + std::to_string(::getpid()) + ".raw");
  for (const std::string& name : {std::string("null"), "file:'" + file.string() + "',raw"}) {
    SCOPED_TRACE(name);
    // Two devices run within one test, so the completed count has to be cleared again before the
    // second is measured.
    st::reset();
    st::use_device(st::DeviceKind::Alsa, name);
    WAVEFORMATEX f = cd_format();
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT),
              MMSYSERR_NOERROR);
    expect_real_rate(out, 400ms);
  }
  std::filesystem::remove(file);
}

// The device plays on a thread of its own, named for what it is rather
// than after the thread that opened it.
TEST_F(WaveOutTest, TheDeviceThreadHasItsOwnName) {
  // Saves the runner's thread name, which is put back at the end.
  char own[16] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), own, sizeof(own)), 0);
  // A new Linux thread inherits its creator's name, so a device thread that did not name itself
  // would show up as a second "opener".
  ASSERT_EQ(pthread_setname_np(pthread_self(), "opener"), 0);
  // Counts the threads of this process with a given name by reading each task's comm file; getline
  // drops the trailing newline so the comparison is exact.
  auto named = [](const std::string& wanted) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == wanted;
    }
    return n;
  };
  for (st::DeviceKind kind : {st::DeviceKind::Null, st::DeviceKind::Alsa}) {
    st::use_device(kind, "null");
    WAVEFORMATEX f = cd_format();
    HWAVEOUT out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT),
              MMSYSERR_NOERROR);
    EXPECT_EQ(named("opener"), 1) << st::opened_device();
    EXPECT_EQ(named("winmm device"), 1) << st::opened_device();
    // The next pass expects exactly one device thread again, so closing must have ended this one.
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  }
  pthread_setname_np(pthread_self(), own);
}

// ALSA's file plugin writes what it is given to a file (through its null
// slave), so the ALSA path runs to the end without a sound card.
TEST_F(WaveOutTest, AlsaDeviceReceivesTheSamplesWritten) {
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("winmm_standin_alsa_" + std::to_string(::getpid()) + ".raw");
  // Removes any leftover file, so that what is read back comes from this run.
  std::filesystem::remove(file);
  st::use_device(st::DeviceKind::Alsa, "file:'" + file.string() + "',raw");
  WAVEFORMATEX f = cd_format();
  HWAVEOUT out = nullptr;
  ASSERT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT),
            MMSYSERR_NOERROR);
  EXPECT_EQ(st::opened_device().rfind("alsa:file:", 0), 0u);
  std::array<Buffer, 3> buffers;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    // Numbers the samples continuously across the buffers, from 0 to 2 * 1024 + 1023 = 3071, which
    // fits in 16 bits.
    for (std::size_t k = 0; k < 1024; ++k) buffers[i].samples[k] = static_cast<std::int16_t>(i * 1024 + k);
    waveOutPrepareHeader(out, &buffers[i].header, sizeof(WAVEHDR));
    waveOutWrite(out, &buffers[i].header, sizeof(WAVEHDR));
  }
  auto start = std::chrono::steady_clock::now();
  // Buffers complete in order, so the last one being done covers the others. The five-second limit
  // keeps a stalled device from hanging the test.
  while (!(buffers[2].header.dwFlags & WHDR_DONE) && std::chrono::steady_clock::now() - start < 5s) {
    WaitForSingleObject(event, 20);
  }
  EXPECT_TRUE(buffers[2].header.dwFlags & WHDR_DONE);
  EXPECT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
  for (Buffer& b : buffers) waveOutUnprepareHeader(out, &b.header, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);

  // Read only after the device is closed, when its output has been finished.
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Three buffers of 2048 bytes are the minimum; extra data after them is accepted.
  ASSERT_GE(bytes.size(), 3 * 2048u);
  const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data());
  // Each value equals its position, so a lost or swapped buffer shows up. For example, k = 1067 is
  // sample 43 of the second buffer: 1024 + 43.
  for (std::size_t k = 0; k < 3 * 1024; k += 97) EXPECT_EQ(samples[k], static_cast<std::int16_t>(k)) << k;
  std::filesystem::remove(file);

  // A device that does not exist is refused, not replaced, when asked for by name.
  st::use_device(st::DeviceKind::Alsa, "no_such_device_anywhere");
  EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT),
            static_cast<MMRESULT>(MMSYSERR_NODRIVER));
}

// The system device is ALSA's default where one opens; elsewhere the silent
// device, announced with one line.
TEST_F(WaveOutTest, SystemDeviceFallsBackToTheSilentOneWithOneLine) {
  ::testing::internal::CaptureStderr();
  // Only the open is captured, since that is when the fallback is announced.
  HWAVEOUT out = open(st::DeviceKind::System);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(out, nullptr);
  std::string device = st::opened_device();
  // Either outcome is accepted, depending on the machine, but the message must match it: one line
  // for the silent device and nothing for ALSA's default.
  if (device == "null") {
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("no ALSA sound device"), std::string::npos) << err;
  } else {
    EXPECT_EQ(device, "alsa:default");
    EXPECT_TRUE(err.empty()) << err;
  }
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

}  // namespace
