// The input path: key and mouse messages through the window procedure into
// the input state, and the input state alone.

#include <benchmark/benchmark.h>

#include "ostrel_platform/input.hpp"
#include "win32_standin/test.hpp"
#include "window_proc.hpp"

namespace {

namespace st = win32_standin::test;
using namespace ostrel_platform;

// The window is created with win32::window_proc as its class procedure, so messages dispatched to
// it run the real handler. The caller owns the handle and must destroy it.
HWND make_window() {
  st::reset();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = win32::window_proc;
  wc.lpszClassName = u"OstrelWindow";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, u"OstrelWindow", u"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 816,
                              639, nullptr, nullptr, nullptr, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

// One frame's worth of typing and mouse movement: 4 key messages (2 chars
// after translation) and 8 moves, pumped, delivered and cleared.
void BM_MessagesToInput(benchmark::State& state) {
  HWND hwnd = make_window();
  Input input;
  std::vector<win32::WindowEvent> held;
  MSG msg{};
  for (auto _ : state) {
    st::key_down(hwnd, 0x11);
    st::key_up(hwnd, 0x11);
    st::key_down(hwnd, 0x1E);
    st::key_up(hwnd, 0x1E);
    // Moves run from (100, 200) to (107, 193), so no two in a frame share a position.
    for (int i = 0; i < 8; ++i) st::mouse_move(hwnd, 100 + i, 200 - i);
    // Draining until PeekMessageW returns false keeps messages from spilling into the next
    // iteration. TranslateMessage posts character messages to the queue, so a later pass of this
    // same loop picks them up.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // Events are taken only after the drain, once the window procedure has seen the whole frame.
    held = win32::take_events();
    for (const win32::WindowEvent& e : held) input.handle_event(e);
    input.end_step();
    input.end_frame();
    benchmark::DoNotOptimize(input.held.data());
  }
  // Counts the 4 key and 8 move messages posted per iteration; the translated characters are left
  // out.
  state.SetItemsProcessed(state.iterations() * 12);
  DestroyWindow(hwnd);
  st::reset();
}
BENCHMARK(BM_MessagesToInput);

void BM_InputEvents(benchmark::State& state) {
  Input input;
  // Both presses have a matching release later in the array, so neither W nor the left button is
  // left down for the next iteration.
  const win32::WindowEvent events[] = {
      win32::events::Key{Key::KeyW, true, false},
      win32::events::MouseMove{10, 20},
      win32::events::Char{'w'},
      win32::events::MouseButton{MouseButton::Left, true},
      win32::events::Wheel{0.5f},
      win32::events::Key{Key::KeyW, false, false},
      win32::events::MouseButton{MouseButton::Left, false},
      win32::events::MouseMove{12, 18},
  };
  for (auto _ : state) {
    for (const win32::WindowEvent& e : events) input.handle_event(e);
    input.end_step();
    input.end_frame();
    benchmark::DoNotOptimize(input.text.data());
  }
  // The 8 must match the number of entries in events.
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_InputEvents);

}  // namespace

BENCHMARK_MAIN();
