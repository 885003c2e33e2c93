// Real windows on an X display: each stand-in window gets an X window of its
// client size, and X events become the messages the keyboard and mouse
// drivers would post, through the same paths as the test interface.
//
// X is used from the window's thread only (the one that calls PeekMessageW),
// and never while the stand-in's mutex is held: posting and sending take it.

// Before X's headers, whose macros (None, Status, Bool) would reach it.
#include "state.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace win32_standin::x11 {
namespace {

constexpr int kWheelNotch = 120;

// The X side of one HWND. The input context, image and shared segment belong to this entry;
// destroy and set_mode release them by hand, since no destructor does. XShmCreateImage keeps a
// pointer to the shm member, so an entry must not move while it holds a shared image. The map's
// nodes stay put, and create moves the struct in before any image exists.
struct XWindow {
  ::Window id = 0;
  // Null when no input method could be opened; key_text then falls back to XLookupString.
  XIC ic = nullptr;
  // Last known client size, at least 1 by 1 when set by create or resize. ConfigureNotify is
  // compared with it to tell a real size change from a move or an echo.
  int width = 0;
  int height = 0;
  bool mapped = false;
  // Every press with a known scan code adds one entry, even an empty one, so the queue stays in
  // step with the key-down messages.
  std::deque<std::u16string> texts;  // of key presses, for TranslateMessage
  // The last presented picture in the server's layout, in shared memory when
  // the server offers it; kept for exposures.
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  // Chooses both how the image is sent (XShmPutImage or XPutImage) and how free_image releases it.
  bool shared = false;
  bool shown = false;  // the image holds a whole picture
};

struct Display {
  std::mutex mutex;  // guards everything here; never held while posting or sending
  // Off never opens a display, On opens the one in name, and Auto takes the DISPLAY variable.
  Mode mode = Mode::Auto;
  std::string name;
  // Set by the first attempt to open, so a failure is reported once and not retried for each
  // window. set_mode clears it.
  bool tried = false;
  ::Display* display = nullptr;
  XIM im = nullptr;
  Atom wm_protocols = 0;
  Atom wm_delete = 0;
  Atom net_wm_name = 0;
  Atom utf8_string = 0;
  Atom resource_manager = 0;
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  bool shm = false;  // MIT-SHM offered, and attaching worked so far
  std::map<HWND, XWindow> windows;
};

Display& display() {
  static Display* d = new Display();  // windows may outlive static destruction
  return *d;
}

// Xft.dpi from the server's resources, else 96.
UINT resource_dpi(::Display* dpy) {
  const char* resources = XResourceManagerString(dpy);
  if (resources == nullptr) return USER_DEFAULT_SCREEN_DPI;
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (db == nullptr) return USER_DEFAULT_SCREEN_DPI;
  char* type = nullptr;
  XrmValue value{};
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  // The value points into the database, so it has to be parsed before XrmDestroyDatabase.
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
    double parsed = std::strtod(value.addr, nullptr);
    // Rounds to the nearest whole number: "120.6" gives 121. Text that is no number parses as 0,
    // falls outside the range and leaves 96.
    if (parsed >= 24.0 && parsed <= 960.0) dpi = static_cast<UINT>(parsed + 0.5);
  }
  XrmDestroyDatabase(db);
  return dpi;
}

// Opens the display the first time a window needs it; false when headless.
bool open_locked(Display& d) {
  if (d.mode == Mode::Off) return false;
  if (d.tried) return d.display != nullptr;
  d.tried = true;
  const char* name = d.mode == Mode::On ? d.name.c_str() : std::getenv("DISPLAY");
  if (name == nullptr || name[0] == 0) {
    std::fputs("win32 stand-in: no X display (DISPLAY is not set); windows are not shown\n", stderr);
    return false;
  }
  // Xlib gives a connection its locks only if threads were initialised before it was opened.
  XInitThreads();
  d.display = XOpenDisplay(name);
  if (d.display == nullptr) {
    std::fprintf(stderr, "win32 stand-in: cannot open the X display %s; windows are not shown\n", name);
    return false;
  }
  // The Xrm calls in resource_dpi need this first.
  XrmInitialize();
  // Held keys repeat as presses alone, as on Windows, not as release-press pairs.
  XkbSetDetectableAutoRepeat(d.display, True, nullptr);
  // May return null, which is not an error here: create then makes no input contexts.
  d.im = XOpenIM(d.display, nullptr, nullptr, nullptr);
  d.wm_protocols = XInternAtom(d.display, "WM_PROTOCOLS", False);
  d.wm_delete = XInternAtom(d.display, "WM_DELETE_WINDOW", False);
  d.net_wm_name = XInternAtom(d.display, "_NET_WM_NAME", False);
  d.utf8_string = XInternAtom(d.display, "UTF8_STRING", False);
  d.resource_manager = XInternAtom(d.display, "RESOURCE_MANAGER", False);
  // The RESOURCE_MANAGER property sits on the root window, whose changes are only reported to
  // clients that select them.
  XSelectInput(d.display, DefaultRootWindow(d.display), PropertyChangeMask);
  d.dpi = resource_dpi(d.display);
  // Says only that the extension exists. shared_image clears the flag when attaching fails, as it
  // does with a server on another machine.
  d.shm = XShmQueryExtension(d.display) == True;
  return true;
}

// A global because an X error handler gets no user pointer. It means something only between the
// reset and the XSync in shared_image.
bool g_x_error = false;
// Replaces Xlib's default handler, which would end the process on a refused attach.
int note_x_error(::Display*, XErrorEvent*) {
  g_x_error = true;
  return 0;
}

// Leaves the window without a picture, so exposures draw nothing until the next present. Does
// nothing when there is no image. The caller holds the display's mutex.
void free_image(Display& d, XWindow& w) {
  if (w.image == nullptr) return;
  if (w.shared) {
    XShmDetach(d.display, &w.shm);
    // Makes the server finish with the segment and detach before this side unmaps the memory.
    XSync(d.display, False);
    XDestroyImage(w.image);
    shmdt(w.shm.shmaddr);
  } else {
    XDestroyImage(w.image);  // frees the pixels too
  }
  w.image = nullptr;
  w.shared = false;
  w.shown = false;
}

// Tries to make an image whose pixels both sides can reach. Any failure undoes what was done and
// returns null, and image_for then uses an ordinary image. On success w.shm describes the attached
// segment.
XImage* shared_image(Display& d, XWindow& w, Visual* visual, unsigned depth, UINT width, UINT height) {
  w.shm = {};
  XImage* image = XShmCreateImage(d.display, visual, depth, ZPixmap, nullptr, &w.shm, width, height);
  if (image == nullptr) return nullptr;
  // Sized by the image's own stride, which may include padding: 100 by 50 pixels at 400 bytes a
  // row take 20000 bytes.
  w.shm.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
  if (w.shm.shmid < 0) {
    XDestroyImage(image);
    return nullptr;
  }
  // shmat reports failure as -1, not null, hence the comparisons with that value below.
  w.shm.shmaddr = image->data = static_cast<char*>(shmat(w.shm.shmid, nullptr, 0));
  w.shm.readOnly = False;
  bool attached = false;
  if (w.shm.shmaddr != reinterpret_cast<char*>(-1)) {
    // A server on another machine refuses the segment, and says so only as
    // an asynchronous error.
    g_x_error = false;
    auto previous = XSetErrorHandler(note_x_error);
    attached = XShmAttach(d.display, &w.shm) == True;
    // XShmAttach only queues the request. The round trip brings any refusal to note_x_error before
    // the old handler returns, and lets the server attach before the segment is marked for
    // removal.
    XSync(d.display, False);
    XSetErrorHandler(previous);
    attached = attached && !g_x_error;
  }
  // Marked for removal at once: it goes when both sides have detached, even
  // if the process dies.
  shmctl(w.shm.shmid, IPC_RMID, nullptr);
  // A failed shmat ends here too. Shared memory is then off for the whole display, so later images
  // skip the attempt until the display is opened again.
  if (!attached) {
    if (w.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(w.shm.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    d.shm = false;
    return nullptr;
  }
  return image;
}

// The window's image at the size, made anew when the size changes; null when
// the server's pixels are not 32-bit blue-green-red words in host order.
XImage* image_for(Display& d, XWindow& w, UINT width, UINT height) {
  // Reusing the image spares a new segment and a server round trip for each frame of the same
  // size.
  if (w.image != nullptr && static_cast<UINT>(w.image->width) == width &&
      static_cast<UINT>(w.image->height) == height)
    return w.image;
  free_image(d, w);
  int screen = DefaultScreen(d.display);
  Visual* visual = DefaultVisual(d.display, screen);
  auto depth = static_cast<unsigned>(DefaultDepth(d.display, screen));
  // With these masks a pixel is the word 0xRRGGBB, which a little-endian host stores as the bytes
  // BB GG RR and one spare. The fill callbacks and the copy loops rely on that layout.
  if ((depth != 24 && depth != 32) || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff)
    return nullptr;
  if (d.shm) w.image = shared_image(d, w, visual, depth, width, height);
  // Has to be right before any later free_image call, which would otherwise detach a segment that
  // was never attached, or leave one behind.
  w.shared = w.image != nullptr;
  if (w.image == nullptr) {
    // A null data pointer and a stride of 0 let Xlib work out bytes_per_line from the width and
    // the 32-bit padding; the pixels are allocated from that.
    w.image = XCreateImage(d.display, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
    if (w.image == nullptr) return nullptr;
    // Must come from malloc, since XDestroyImage releases the data with free.
    w.image->data =
        static_cast<char*>(std::malloc(static_cast<std::size_t>(w.image->bytes_per_line) * height));
    if (w.image->data == nullptr) {
      XDestroyImage(w.image);
      w.image = nullptr;
      return nullptr;
    }
  }
  const int host_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  // Can only be checked once the image exists: a depth of 24 may be stored in 24 or 32 bits per
  // pixel, and only the image tells which.
  if (w.image->bits_per_pixel != 32 || w.image->byte_order != host_order) {
    free_image(d, w);
    return nullptr;
  }
  return w.image;
}

// The caller holds the mutex. The length passed for the property leaves out the terminating zero.
void set_title_locked(Display& d, const XWindow& w, const std::u16string& title) {
  std::string utf8 = to_utf8(title.data(), title.size());
  XChangeProperty(d.display, w.id, d.net_wm_name, d.utf8_string, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
  XStoreName(d.display, w.id, utf8.c_str());
}

// The PC set-1 scan code of an X key code on the evdev layout (Linux key
// number + 8): the main block's numbers are the scan codes themselves.
struct Scan {
  // Zero means the key has no known scan code, and translate then drops the event.
  std::uint8_t code = 0;
  // Stands for the E0 prefix, which tells apart keys that share a code, such as the two Enter
  // keys.
  bool extended = false;
};
// Key code 38 is key 30, which falls through to the last range and gives 0x1E, the A position. Key
// code 104 is key 96, found in the table as 0x1C extended.
Scan scan_of(unsigned keycode) {
  // X key codes start at 8; a smaller one would wrap round in the unsigned subtraction.
  if (keycode < 8) return {};
  unsigned key = keycode - 8;
  switch (key) {
    case 96:
      return {0x1C, true};  // keypad Enter
    case 97:
      return {0x1D, true};  // right Ctrl
    case 98:
      return {0x35, true};  // keypad /
    case 99:
      return {0x37, true};  // Print Screen
    case 100:
      return {0x38, true};  // right Alt
    case 102:
      return {0x47, true};  // Home
    case 103:
      return {0x48, true};  // Up
    case 104:
      return {0x49, true};  // Page Up
    case 105:
      return {0x4B, true};  // Left
    case 106:
      return {0x4D, true};  // Right
    case 107:
      return {0x4F, true};  // End
    case 108:
      return {0x50, true};  // Down
    case 109:
      return {0x51, true};  // Page Down
    case 110:
      return {0x52, true};  // Insert
    case 111:
      return {0x53, true};  // Delete
    case 119:
      return {0x45, false};  // Pause
    case 125:
      return {0x5B, true};  // left Windows
    case 126:
      return {0x5C, true};  // right Windows
    case 127:
      return {0x5D, true};  // Menu
    default:
      break;
  }
  // Must come before the range below, which would return 0x45 unextended, the code used for Pause.
  if (key == 69) return {0x45, true};  // Num Lock is extended on PC keyboards
  // Up to 0x58, which is F12, key number and scan code agree. Keys beyond that and not in the
  // table give an empty Scan.
  if (key >= 1 && key <= 0x58) return {static_cast<std::uint8_t>(key), false};
  return {};
}

// Decodes one sequence per turn. E2 82 AC becomes the single unit 20AC, while F0 9F 98 80 is
// U+1F600 and becomes the pair D83D DE00.
std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // Kept when the byte starts no sequence or the sequence is cut off by the end. One byte is
    // then skipped, so the loop always advances.
    std::uint32_t c = 0xFFFD;
    std::size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 6 && i + 1 < utf8.size()) {
      c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((b >> 4) == 14 && i + 2 < utf8.size()) {
      c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((b >> 3) == 30 && i + 3 < utf8.size()) {
      c = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 12) |
          ((static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(utf8[i + 3]) & 0x3Fu);
      n = 4;
    }
    // Only values above 0xFFFF need a surrogate pair: the top ten bits of the value less 0x10000
    // go in the first unit, the low ten in the second.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return out;
}

// The text a key press types on the server's keyboard layout.
std::u16string key_text(XWindow& w, XKeyEvent& event) {
  char buffer[64];
  KeySym sym = 0;
  int length = 0;
  if (w.ic != nullptr) {
    Status status = 0;
    length = Xutf8LookupString(w.ic, &event, buffer, sizeof buffer, &sym, &status);
    // The other statuses mean no text, a key symbol alone, or text longer than the buffer, so the
    // buffer must not be read as text.
    if (status != XLookupChars && status != XLookupBoth) length = 0;
  } else {
    length = XLookupString(&event, buffer, sizeof buffer, &sym, nullptr);
    std::u16string latin1;
    // XLookupString gives Latin-1, where each byte is its own code point. Going through unsigned
    // char keeps 0xE9 as U+00E9; a signed char would be extended to 0xFFE9.
    for (int i = 0; i < length; ++i) latin1 += static_cast<char16_t>(static_cast<unsigned char>(buffer[i]));
    return latin1;
  }
  return utf16(std::string_view(buffer, static_cast<std::size_t>(std::max(length, 0))));
}

// One message the events produce, applied after the display's lock is let go.
struct Action {
  // The kind decides what the other fields hold. Key: a is the scan code, b whether it is
  // extended, flag whether it is down. Move and Size use a and b as a pair. Button has the button
  // in a and down in flag. Wheel and Dpi use a alone.
  enum class Do { Key, Move, Button, Wheel, Focus, Unfocus, Size, Minimise, Restore, Close, Dpi } kind;
  HWND window = nullptr;
  int a = 0;
  int b = 0;
  bool flag = false;
};

// Must run without the display's mutex: what these calls set off may come back into this
// namespace, and the mutex is not recursive.
void apply(const Action& act) {
  switch (act.kind) {
    case Action::Do::Key:
      if (act.flag) {
        test::key_down(act.window, static_cast<std::uint8_t>(act.a), act.b != 0);
      } else {
        test::key_up(act.window, static_cast<std::uint8_t>(act.a), act.b != 0);
      }
      break;
    case Action::Do::Move:
      test::mouse_move(act.window, act.a, act.b);
      break;
    case Action::Do::Button:
      test::mouse_button(act.window, static_cast<test::Button>(act.a), act.flag);
      break;
    case Action::Do::Wheel:
      test::wheel(act.window, act.a);
      break;
    case Action::Do::Focus:
      set_focus(act.window);
      break;
    case Action::Do::Unfocus:
      drop_focus(act.window);
      break;
    case Action::Do::Size:
      resize_client(act.window, act.a, act.b);
      break;
    case Action::Do::Minimise:
      test::set_minimised(act.window, true);
      break;
    case Action::Do::Restore:
      test::set_minimised(act.window, false);
      break;
    case Action::Do::Close:
      // Only asks for the close. The X window stays until destroy is called for it.
      post(act.window, WM_CLOSE, 0, 0, Lane::Posted);
      break;
    case Action::Do::Dpi:
      test::set_window_dpi(act.window, static_cast<UINT>(act.a));
      break;
  }
}

// Null for the root window and for windows already destroyed, whose events may still be queued.
HWND window_of(const Display& d, ::Window id) {
  for (const auto& [hwnd, w] : d.windows) {
    if (w.id == id) return hwnd;
  }
  return nullptr;
}

void put_image(Display& d, XWindow& w) {
  // An image that was never filled, or whose last fill failed, is not sent.
  if (w.image == nullptr || !w.shown) return;
  GC gc = DefaultGC(d.display, DefaultScreen(d.display));
  auto width = static_cast<unsigned>(w.image->width), height = static_cast<unsigned>(w.image->height);
  if (w.shared) {
    // The final False asks for no completion event; the XSync below takes its place.
    XShmPutImage(d.display, w.id, gc, w.image, 0, 0, 0, 0, width, height, False);
  } else {
    XPutImage(d.display, w.id, gc, w.image, 0, 0, 0, 0, width, height);
  }
  // Sync, not flush: once presented, the picture is the server's, for any
  // client that reads it, and the server is done with the shared pixels.
  XSync(d.display, False);
}

// Turns one event into zero or more actions and brings the window's recorded state up to date. It
// runs under the mutex, so it only appends to the list and posts nothing itself.
void translate(Display& d, XEvent& event, std::vector<Action>& out) {
  if (event.type == PropertyNotify && event.xproperty.atom == d.resource_manager) {
    UINT dpi = resource_dpi(d.display);
    if (dpi != d.dpi) {
      d.dpi = dpi;
      for (const auto& [hwnd, w] : d.windows) out.push_back({Action::Do::Dpi, hwnd, static_cast<int>(dpi)});
    }
    return;
  }
  HWND hwnd = window_of(d, event.xany.window);
  if (hwnd == nullptr) return;
  // The entry is known to exist, so the index operator does not insert one.
  XWindow& w = d.windows[hwnd];
  switch (event.type) {
    case KeyPress:
    case KeyRelease: {
      Scan scan = scan_of(event.xkey.keycode);
      // Comes before the text is queued; otherwise a dropped key would leave its text behind for
      // the next key-down.
      if (scan.code == 0) return;
      bool down = event.type == KeyPress;
      // Looked up now, while the event with its modifier state is at hand. take_text hands it out
      // later.
      if (down) w.texts.push_back(key_text(w, event.xkey));
      out.push_back({Action::Do::Key, hwnd, scan.code, scan.extended ? 1 : 0, down});
      return;
    }
    case MotionNotify:
      out.push_back({Action::Do::Move, hwnd, event.xmotion.x, event.xmotion.y});
      return;
    case ButtonPress:
    case ButtonRelease: {
      bool down = event.type == ButtonPress;
      unsigned button = event.xbutton.button;
      // Moves the pointer first, so the button or wheel action that follows applies at the place
      // of the press.
      out.push_back({Action::Do::Move, hwnd, event.xbutton.x, event.xbutton.y});
      if (button == 1)
        out.push_back({Action::Do::Button, hwnd, static_cast<int>(test::Button::Left), 0, down});
      if (button == 2)
        out.push_back({Action::Do::Button, hwnd, static_cast<int>(test::Button::Middle), 0, down});
      if (button == 3)
        out.push_back({Action::Do::Button, hwnd, static_cast<int>(test::Button::Right), 0, down});
      // Wheel notches come as presses of buttons 4 (away) and 5 (toward the user).
      if (down && button == 4) out.push_back({Action::Do::Wheel, hwnd, kWheelNotch});
      if (down && button == 5) out.push_back({Action::Do::Wheel, hwnd, -kWheelNotch});
      return;
    }
    case FocusIn:
      // Grabs, such as those window managers take for shortcuts, send focus events although the
      // focus has not really changed hands.
      if (event.xfocus.mode != NotifyGrab && event.xfocus.mode != NotifyUngrab)
        out.push_back({Action::Do::Focus, hwnd});
      return;
    case FocusOut:
      if (event.xfocus.mode != NotifyGrab && event.xfocus.mode != NotifyUngrab)
        out.push_back({Action::Do::Unfocus, hwnd});
      return;
    case ConfigureNotify:
      // The server also sends this for plain moves. After resize has recorded 640 by 480, the
      // matching notice compares equal and adds no action.
      if (event.xconfigure.width != w.width || event.xconfigure.height != w.height) {
        w.width = event.xconfigure.width;
        w.height = event.xconfigure.height;
        out.push_back({Action::Do::Size, hwnd, w.width, w.height});
      }
      return;
    case MapNotify:
      // Already true when show mapped the window, so Restore comes only from a map made elsewhere,
      // such as by the window manager.
      if (!w.mapped) out.push_back({Action::Do::Restore, hwnd});
      w.mapped = true;
      return;
    case UnmapNotify:
      // The reverse case: show clears the flag before this notice arrives, so hiding a window is
      // not taken for minimising it.
      if (w.mapped) out.push_back({Action::Do::Minimise, hwnd});
      w.mapped = false;
      return;
    case Expose:
      // The count tells how many exposures are still to follow. The whole picture is sent at once,
      // so the last of a run is enough.
      if (event.xexpose.count == 0) put_image(d, w);
      return;
    case ClientMessage:
      if (event.xclient.message_type == d.wm_protocols &&
          static_cast<Atom>(event.xclient.data.l[0]) == d.wm_delete) {
        out.push_back({Action::Do::Close, hwnd});
      }
      return;
    default:
      return;
  }
}

}  // namespace

// Drops the connection and all X windows, so the next create or display_dpi opens a display under
// the new mode. Windows made before lose their X side, and later calls for them find no entry.
void set_mode(Mode mode, std::string name) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  for (auto& [hwnd, w] : d.windows) {
    // Images, contexts and windows go before the input method and the connection they were made
    // from. Entries exist only while a display is open, so d.display is not null here.
    free_image(d, w);
    if (w.ic != nullptr) XDestroyIC(w.ic);
    XDestroyWindow(d.display, w.id);
  }
  d.windows.clear();
  if (d.display != nullptr) {
    if (d.im != nullptr) XCloseIM(d.im);
    XCloseDisplay(d.display);
  }
  d.display = nullptr;
  d.im = nullptr;
  d.tried = false;
  d.mode = mode;
  d.name = std::move(name);
  d.dpi = USER_DEFAULT_SCREEN_DPI;
}

// May open the display as a side effect. Nothing is returned when there is none, which lets the
// caller tell that from a real 96.
std::optional<UINT> display_dpi() {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  if (!open_locked(d)) return std::nullopt;
  return d.dpi;
}

// Makes the X window but does not map it; show does that. Without a display it adds no entry, and
// the other functions then ignore the window.
void create(HWND window, LONG width, LONG height, const std::u16string& title) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  if (!open_locked(d)) return;
  XWindow w;
  // X refuses a window with a zero side, so an empty client area becomes 1 by 1.
  w.width = std::max<LONG>(width, 1);
  w.height = std::max<LONG>(height, 1);
  int screen = DefaultScreen(d.display);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(d.display, screen);
  // An event translate handles has to be selected here. StructureNotifyMask covers the map, unmap
  // and configure notices; client messages need no mask.
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | FocusChangeMask | StructureNotifyMask | ExposureMask;
  w.id = XCreateWindow(d.display, RootWindow(d.display, screen), 0, 0, static_cast<unsigned>(w.width),
                       static_cast<unsigned>(w.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWBackPixel | CWEventMask, &attributes);
  // Asks the window manager to send a close request as a message instead of cutting the
  // connection, which would take every window with it.
  XSetWMProtocols(d.display, w.id, &d.wm_delete, 1);
  if (d.im != nullptr) {
    // This style leaves any display of unfinished input to the input method, so no drawing
    // callbacks are needed.
    w.ic = XCreateIC(d.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w.id,
                     XNFocusWindow, w.id, nullptr);
  }
  set_title_locked(d, w, title);
  XFlush(d.display);
  d.windows[window] = std::move(w);
}

// Zero, which is never a valid X window, stands for no X window.
std::uint64_t window_id(HWND window) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  auto it = d.windows.find(window);
  return it == d.windows.end() ? 0 : it->second.id;
}

void set_title(HWND window, const std::u16string& title) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  auto it = d.windows.find(window);
  if (it == d.windows.end()) return;
  set_title_locked(d, it->second, title);
  XSync(d.display, False);
}

// Records the new map state along with the request, since the server's notice comes later through
// pump and must find it already known.
void show(HWND window, bool visible, bool minimised) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  auto it = d.windows.find(window);
  if (it == d.windows.end()) return;
  XWindow& w = it->second;
  if (!visible) {
    XUnmapWindow(d.display, w.id);
  } else if (minimised) {
    XIconifyWindow(d.display, w.id, DefaultScreen(d.display));
  } else {
    XMapRaised(d.display, w.id);
    // The stand-in already reported the window shown; the map's notice is not news.
    w.mapped = true;
  }
  if (!visible || minimised) w.mapped = false;
  XFlush(d.display);
}

void resize(HWND window, LONG width, LONG height) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  auto it = d.windows.find(window);
  if (it == d.windows.end()) return;
  // Recorded now, so the server's notice of it is not taken for the user's.
  it->second.width = std::max<LONG>(width, 1);
  it->second.height = std::max<LONG>(height, 1);
  XResizeWindow(d.display, it->second.id, static_cast<unsigned>(it->second.width),
                static_cast<unsigned>(it->second.height));
  // The new size has reached the server by the time this returns.
  XSync(d.display, False);
}

void destroy(HWND window) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  auto it = d.windows.find(window);
  if (it == d.windows.end()) return;
  free_image(d, it->second);
  if (it->second.ic != nullptr) XDestroyIC(it->second.ic);
  XDestroyWindow(d.display, it->second.id);
  XFlush(d.display);
  d.windows.erase(it);
}

// Works in two phases: the queue is emptied into a list under the mutex, then the list is applied
// in order with the mutex free.
void pump() {
  Display& d = display();
  std::vector<Action> actions;
  {
    std::lock_guard lock(d.mutex);
    if (d.display == nullptr) return;
    // XPending also flushes queued requests and does not wait, so the loop ends when nothing more
    // has arrived.
    while (XPending(d.display) > 0) {
      XEvent event;
      XNextEvent(d.display, &event);
      // Events the input method takes for itself, such as the keys of a composition, yield neither
      // a key action nor a text.
      if (XFilterEvent(&event, None)) continue;
      translate(d, event, actions);
    }
  }
  for (const Action& act : actions) apply(act);
}

// Nothing means there is no X window to ask, while an empty string means the press typed no text.
// Each call uses up one entry, so it has to be made once per key-down to stay in step.
std::optional<std::u16string> take_text(HWND window) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  auto it = d.windows.find(window);
  if (it == d.windows.end()) return std::nullopt;
  if (it->second.texts.empty()) return std::u16string();
  std::u16string text = std::move(it->second.texts.front());
  it->second.texts.pop_front();
  return text;
}

// Lets the callback write straight into the image, which saves a copy. The callback runs with the
// mutex held, so it must not call back into this namespace, and it must keep to the stride it is
// given.
bool present_in_place(HWND window, UINT width, UINT height, const display::Fill& fill) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  auto it = d.windows.find(window);
  if (it == d.windows.end() || width == 0 || height == 0) return false;
  XWindow& w = it->second;
  XImage* image = image_for(d, w, width, height);
  if (image == nullptr) return false;
  // A fill that fails may have overwritten part of the old picture, so that picture is no longer
  // shown on exposures either.
  w.shown =
      fill(reinterpret_cast<std::uint8_t*>(image->data), static_cast<std::size_t>(image->bytes_per_line));
  if (!w.shown) return false;
  put_image(d, w);
  return true;
}

// Takes tightly packed rows of four bytes per pixel and swaps red and blue on the way: 10 20 30 FF
// is stored as 30 20 10 FF. The fourth byte is kept so that shown_rgba can return it.
bool present(HWND window, UINT width, UINT height, const void* rgba) {
  if (rgba == nullptr) return false;
  const auto* src = static_cast<const std::uint8_t*>(rgba);
  return present_in_place(window, width, height, [&](std::uint8_t* out, std::size_t stride) {
    for (UINT y = 0; y < height; ++y) {
      // Widened before multiplying, so large pictures do not overflow 32 bits.
      const std::uint8_t* from = src + std::size_t{y} * width * 4;
      std::uint8_t* to = out + y * stride;
      for (UINT x = 0; x < width; ++x) {
        to[4 * x] = from[4 * x + 2];
        to[4 * x + 1] = from[4 * x + 1];
        to[4 * x + 2] = from[4 * x];
        to[4 * x + 3] = from[4 * x + 3];
      }
    }
    return true;
  });
}

// Reads the kept image, not the screen, and undoes the swap made by present. A size other than the
// last presented one gives nothing rather than a scaled or cropped picture.
std::optional<std::vector<std::uint8_t>> shown_rgba(HWND window, UINT width, UINT height) {
  Display& d = display();
  std::lock_guard lock(d.mutex);
  auto it = d.windows.find(window);
  if (it == d.windows.end()) return std::nullopt;
  const XImage* image = it->second.image;
  if (image == nullptr || !it->second.shown || static_cast<UINT>(image->width) != width ||
      static_cast<UINT>(image->height) != height)
    return std::nullopt;
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  for (UINT y = 0; y < height; ++y) {
    // Source rows advance by the image's stride, which may be padded; the result's rows are
    // packed.
    const auto* from =
        reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t{y} * image->bytes_per_line;
    std::uint8_t* to = out.data() + std::size_t{y} * width * 4;
    for (UINT x = 0; x < width; ++x) {
      to[4 * x] = from[4 * x + 2];
      to[4 * x + 1] = from[4 * x + 1];
      to[4 * x + 2] = from[4 * x];
      to[4 * x + 3] = from[4 * x + 3];
    }
  }
  return out;
}

}  // namespace win32_standin::x11

namespace win32_standin::display {

bool present_rgba(HWND window, UINT width, UINT height, const void* rgba) {
  return x11::present(window, width, height, rgba);
}

bool present_bgrx(HWND window, UINT width, UINT height, const Fill& fill) {
  return x11::present_in_place(window, width, height, fill);
}

std::optional<std::vector<std::uint8_t>> shown_rgba(HWND window, UINT width, UINT height) {
  return x11::shown_rgba(window, width, height);
}

}  // namespace win32_standin::display
