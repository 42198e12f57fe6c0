// The window system on Xlib, XRandR and cairo-xlib.  One connection, opened
// on demand; X errors are recorded, never fatal.  Events are pumped by the
// caller (wsPending, wsNextEvent); selection requests are answered inside
// the pump, and a clipboard read waits for its answer with a deadline.
//
// A connection that breaks (the server went away) is not fatal either:
// Xlib calls our exit handler instead of ending the process, and from then
// on every call on the dead connection does nothing.  It stays allocated,
// answering as if closed, until the next wsOpen or wsClose frees it: the
// break may be noticed deep inside any Xlib call, with callers above still
// holding the Display.
#include "plat/x11Win.h"

#include "plat/x11Conn.h"

#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <deque>
#include <langinfo.h>
#include <map>
#include <poll.h>
#include <vector>

namespace {

// Non-null from a successful wsOpen until wsClose, even after the server has gone away, so a plain
// null test does not tell whether requests can still be sent; connected() does.
Display *dpy;
bool lost;  // the server went away under dpy
// helper is an InputOnly window that is created but not mapped: it owns CLIPBOARD for us and
// receives the answers to our own conversions. splash is 0 while no splash window exists.
Window root, helper, splash;
// X errors arrive some time after the request that caused them. Code that wants to know whether a
// request worked clears this, sends the request, forces a round trip and only then reads it.
int lastXError;
XIM inputMethod;
XIMStyle imStyle;

// Filled once for each connection by wsOpen with a positional list, so a member added or moved
// here must be added or moved at the same place there.
struct AtomSet {
  Atom protocols, deleteWindow, clipboard, targets, utf8, text, incr, transfer, opacity, icon, wmState;
} atoms;

// What we remember of each window made by wsCreateWindow; wsDestroyWindow and wsClose drop the
// entry. iconic changes as soon as the program asks, while shownIconic changes only with events,
// which is how translate can still report a change that the program itself requested.
struct WinInfo {
  XIC ic = nullptr;
  bool iconic = false;       // as asked for, or as last reported
  bool shownIconic = false;  // as the last event reported it
  bool mapped = false;        // viewable or iconified, as the server last said
  bool shown = false;         // the program mapped it (and has not unmapped it)
  // The content rectangle last reported, in root coordinates. translate compares against it to
  // drop configure notices that changed nothing, and wsLastContentRect answers it without asking
  // the server.
  WsRect last = {0, 0, 0, 0};
  std::vector<uint16_t> preedit;  // the composition, in UTF-16 units
};
std::map<uint32_t, WinInfo> windows;
Cursor currentCursor;  // defined on every window of ours; None: the server's
std::deque<WsEvent> synthesized;  // events made inside callbacks, delivered first
std::map<unsigned, WsEvent> pressedText;  // the text of each key held down, by key code

std::string clipboardText;  // what we serve while we own CLIPBOARD
// Cleared by SelectionClear, which may still sit unread in the queue, so wsGetClipboard also asks
// the server who the owner is before it relies on this.
bool ownClipboard;

// Stands in for Xlib's default error handler, which would end the process. Only the latest code is
// kept, and Xlib ignores the value returned.
int recordError(Display *, XErrorEvent *e) {
  lastXError = e->error_code;
  return 0;
}

// Xlib's own report of a broken connection would come before ours.
int quietIOError(Display *) { return 0; }

// Returning from here keeps the process alive; Xlib then treats the
// connection as dead and may call again, hence the one report.
void connectionLost(Display *, void *) {
  if (lost) return;
  lost = true;
  fputs("display connection lost\n", stderr);
}

// The test for entry points that send requests: after a loss dpy still points at an allocated
// Display, but the connection must count as closed.
bool connected() { return dpy && !lost; }

// False makes the server create a name nobody has used yet, so the atom does not depend on another
// client having been there first.
Atom atom(const char *name) { return XInternAtom(dpy, name, False); }

// Mod1 is taken as Option and Mod4 as Command, the usual places of Alt and Super. Other state
// bits, such as those of held buttons, are left out.
unsigned modifiersOf(unsigned state) {
  unsigned m = 0;
  if (state & ShiftMask) m |= wsModShift;
  if (state & ControlMask) m |= wsModControl;
  if (state & Mod1Mask) m |= wsModOption;
  if (state & Mod4Mask) m |= wsModCommand;
  if (state & LockMask) m |= wsModCapsLock;
  return m;
}

// The modifier bit a key itself stands for, 0 for other keys.
unsigned modifierOfKey(KeySym k) {
  switch (k) {
  case XK_Shift_L: case XK_Shift_R: return wsModShift;
  case XK_Control_L: case XK_Control_R: return wsModControl;
  case XK_Alt_L: case XK_Alt_R: case XK_Meta_L: case XK_Meta_R: return wsModOption;
  case XK_Super_L: case XK_Super_R: return wsModCommand;
  case XK_Caps_Lock: return wsModCapsLock;
  default: return 0;
  }
}

// Keys without text: the function-key range the event translation knows.
uint16_t functionKeyUnit(KeySym k) {
  // The function keysyms are consecutive, so an offset does: XK_F5 gives 0xF704 + 4 = 0xF708, and
  // XK_F35 gives 0xF726, one below the value used for Insert.
  if (k >= XK_F1 && k <= XK_F35) return uint16_t(0xF704 + (k - XK_F1));
  switch (k) {
  case XK_Up: return 0xF700;
  case XK_Down: return 0xF701;
  case XK_Left: return 0xF702;
  case XK_Right: return 0xF703;
  case XK_Insert: return 0xF727;
  case XK_Delete: case XK_KP_Delete: return 0xF728;
  case XK_Home: return 0xF729;
  case XK_Begin: return 0xF72A;
  case XK_End: return 0xF72B;
  case XK_Page_Up: return 0xF72C;
  case XK_Page_Down: return 0xF72D;
  case XK_Print: return 0xF72E;
  case XK_Scroll_Lock: return 0xF72F;
  case XK_Pause: return 0xF730;
  case XK_Sys_Req: return 0xF731;
  case XK_Break: return 0xF732;
  case XK_Menu: return 0xF735;
  case XK_Clear: return 0xF739;
  case XK_Select: return 0xF741;
  case XK_Execute: return 0xF742;
  case XK_Undo: return 0xF743;
  case XK_Redo: return 0xF744;
  case XK_Find: return 0xF745;
  case XK_Help: return 0xF746;
  case XK_Mode_switch: return 0xF747;
  case XK_BackSpace: return 127;  // the delete key of the keyboard, as the image expects
  case XK_Return: case XK_KP_Enter: return 13;
  case XK_Tab: case XK_ISO_Left_Tab: return 9;
  case XK_Escape: return 27;
  default: return 0;
  }
}

// Appends decoded characters to what the event already holds. The limit of 15 leaves room for a
// surrogate pair: starting at 14 units, a pair ends at exactly 16. Text beyond the limit is
// dropped without notice.
void appendUtf8AsUtf16(const char *s, int n, WsEvent *e) {
  for (int i = 0; i < n && e->textLength < 15;) {
    unsigned char c = s[i];
    uint32_t u;
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the input is dropped rather than read past n.
    if (i + len > n) break;
    // The mask strips the length bits of the lead byte, then each following byte adds six bits.
    // For E2 82 AC the length is 3 and the mask 0x0F: 2, then 0x82, then 0x20AC, the euro sign.
    u = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) u = (u << 6) | (s[i + k] & 0x3F);
    i += len;
    if (u >= 0x10000) {
      // Characters beyond 16 bits become two units. For U+1F600 the remainder is 0xF600, whose
      // upper ten bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      u -= 0x10000;
      e->text[e->textLength++] = uint16_t(0xD800 + (u >> 10));
      e->text[e->textLength++] = uint16_t(0xDC00 + (u & 0x3FF));
    } else {
      e->text[e->textLength++] = uint16_t(u);
    }
  }
}

// Text that XLookupString answered, in the locale's encoding: UTF-8 or,
// in any other locale, Latin-1.
void appendLocaleText(const char *s, int n, WsEvent *e) {
  if (strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
    appendUtf8AsUtf16(s, n, e);
    return;
  }
  // Latin-1 bytes equal their Unicode values. The cast to unsigned char matters where char is
  // signed: without it 0xE9 would be widened to 0xFFE9.
  for (int i = 0; i < n && e->textLength < 16; ++i) e->text[e->textLength++] = uint16_t((unsigned char)s[i]);
}

// Derives text from the symbol alone, for keys that brought no characters. The function-key table
// comes first; then Latin-1 keysyms, which equal their characters; then Unicode keysyms, which
// carry the character above 0x1000000, so 0x10020AC gives 0x20AC. The upper bound keeps the result
// to one unit, and other symbols add nothing.
void keysymText(KeySym k, WsEvent *e) {
  uint16_t f = functionKeyUnit(k);
  if (f) {
    e->text[e->textLength++] = f;
  } else if (k >= 0x20 && k <= 0xFF) {
    e->text[e->textLength++] = uint16_t(k);
  } else if (k >= 0x1000100 && k <= 0x100FFFF) {
    e->text[e->textLength++] = uint16_t(k - 0x1000000);
  }
}

// ---- Input-method callbacks --------------------------------------------------------------

WsEvent preeditEvent(uint32_t w, int kind) {
  WsEvent e = {};
  e.kind = kind;
  e.window = w;
  return e;
}

// The client pointer is the window's id itself, packed in by createInputContext. The answer -1
// tells the input method that the composition may have any length.
int preeditStart(XIC, XPointer client, XPointer) {
  synthesized.push_back(preeditEvent(uint32_t(uintptr_t(client)), wsPreeditStart));
  return -1;
}

// The kept composition is emptied here, so that the next one starts its edits from an empty text.
void preeditDone(XIC, XPointer client, XPointer) {
  uint32_t w = uint32_t(uintptr_t(client));
  windows[w].preedit.clear();
  synthesized.push_back(preeditEvent(w, wsPreeditDone));
}

// The input method sends edits, not whole texts: replace chg_length places from chg_first with the
// new string. With "abc", first 1, length 1 and "XY", the kept text becomes "aXYc". The event then
// carries the composition from its start, cut to 16 units, while the kept text stays whole.
void preeditDraw(XIC, XPointer client, XPointer data) {
  uint32_t w = uint32_t(uintptr_t(client));
  auto *d = reinterpret_cast<XIMPreeditDrawCallbackStruct *>(data);
  std::vector<uint16_t> &text = windows[w].preedit;
  // Both numbers come from the input method and are clamped to the text we hold, so that the erase
  // below stays within the vector even if the two sides disagree.
  size_t first = std::min<size_t>(size_t(d->chg_first), text.size());
  size_t len = std::min<size_t>(size_t(d->chg_length), text.size() - first);
  WsEvent changed = {};
  // A null text is a pure deletion: changed stays empty, and only the erase has an effect.
  if (d->text && !d->text->encoding_is_wchar && d->text->string.multi_byte) {
    const char *mb = d->text->string.multi_byte;
    appendUtf8AsUtf16(mb, int(strlen(mb)), &changed);
  }
  text.erase(text.begin() + long(first), text.begin() + long(first + len));
  text.insert(text.begin() + long(first), changed.text, changed.text + changed.textLength);
  WsEvent e = preeditEvent(w, wsPreeditDraw);
  for (uint16_t u : text)
    if (e.textLength < 16) e.text[e.textLength++] = u;
  e.caret = d->caret;
  synthesized.push_back(e);
}

// The locale has to be set before XOpenIM, which picks the input method by it. If the configured
// method cannot be opened, the second try asks for none of the external ones. If that fails too,
// inputMethod stays null, windows get no input context and lookUpText falls back to XLookupString.
void openInputMethod() {
  setlocale(LC_CTYPE, "");
  if (!XSupportsLocale()) setlocale(LC_CTYPE, "C");
  XSetLocaleModifiers("");
  inputMethod = XOpenIM(dpy, nullptr, nullptr, nullptr);
  if (!inputMethod) {
    XSetLocaleModifiers("@im=none");
    inputMethod = XOpenIM(dpy, nullptr, nullptr, nullptr);
  }
  if (!inputMethod) return;
  XIMStyles *styles = nullptr;
  imStyle = XIMPreeditNothing | XIMStatusNothing;
  // XGetIMValues answers null on success. The callback style is taken only when the method offers
  // exactly that combination; otherwise the plain style set above stands, and no preedit events
  // are made.
  if (!XGetIMValues(inputMethod, XNQueryInputStyle, &styles, nullptr) && styles) {
    for (int i = 0; i < styles->count_styles; ++i)
      if (styles->supported_styles[i] == (XIMPreeditCallbacks | XIMStatusNothing)) imStyle = styles->supported_styles[i];
    XFree(styles);
  }
}

// Answers null when there is no input method, which callers must expect. A context with preedit
// callbacks is tried first if the method offers them, then a plain one.
XIC createInputContext(Window w) {
  if (!inputMethod) return nullptr;
  if (imStyle & XIMPreeditCallbacks) {
    // The callbacks get the id rather than a pointer to the WinInfo, so nothing can dangle when
    // the window's entry is erased.
    XPointer client = reinterpret_cast<XPointer>(uintptr_t(w));
    // The start callback answers an int, the others nothing; Xlib keeps
    // them all under one pointer type.
    XIMCallback start = {client, reinterpret_cast<XIMProc>(reinterpret_cast<void (*)()>(preeditStart))};
    XIMCallback done = {client, reinterpret_cast<XIMProc>(preeditDone)};
    XIMCallback draw = {client, reinterpret_cast<XIMProc>(preeditDraw)};
    XVaNestedList attrs = XVaCreateNestedList(0, XNPreeditStartCallback, &start, XNPreeditDoneCallback, &done,
                                              XNPreeditDrawCallback, &draw, nullptr);
    XIC ic = XCreateIC(inputMethod, XNInputStyle, imStyle, XNClientWindow, w, XNFocusWindow, w,
                       XNPreeditAttributes, attrs, nullptr);
    XFree(attrs);
    if (ic) return ic;
  }
  return XCreateIC(inputMethod, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w,
                   XNFocusWindow, w, nullptr);
}

// ---- Selections ---------------------------------------------------------------------------

std::string latin1FromUtf8(const std::string &s) {
  // Converts one character at a time with a scratch event, so each is judged alone: exactly one
  // unit below 256 is kept, and a larger character, a surrogate pair or a cut-off sequence becomes
  // a question mark. The bytes C3 A9 E2 82 AC give E9 and then '?'.
  std::string out;
  WsEvent scratch;
  for (size_t i = 0; i < s.size();) {
    scratch.textLength = 0;
    size_t len = (unsigned char)s[i] < 0x80 ? 1 : (unsigned char)s[i] < 0xE0 ? 2 : (unsigned char)s[i] < 0xF0 ? 3 : 4;
    appendUtf8AsUtf16(s.data() + i, int(std::min(len, s.size() - i)), &scratch);
    i += len;
    out += scratch.textLength == 1 && scratch.text[0] < 256 ? char(scratch.text[0]) : '?';
  }
  return out;
}

// Each byte from 0x80 up becomes two. 0xE9 has upper bits 3 and lower bits 0x29, which gives C3
// A9.
std::string utf8FromLatin1(const unsigned char *s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < 0x80) {
      out += char(s[i]);
    } else {
      out += char(0xC0 | (s[i] >> 6));
      out += char(0x80 | (s[i] & 0x3F));
    }
  }
  return out;
}

// A text too large for one request goes out in pieces (the INCR
// protocol): the requestor deletes each piece it has read, which brings
// the next, and a piece of no bytes ends the transfer.
struct IncrTransfer {
  Window requestor;
  Atom property, type;
  std::string data;
  // Bytes of data already written to the property. When it equals data.size(), the next piece is
  // the empty one that ends the transfer.
  size_t sent = 0;
};
// Oldest first, because putSelectionText makes room by dropping the front entry.
std::vector<IncrTransfer> incrTransfers;
constexpr size_t maxIncrTransfers = 8;  // a requestor that went away leaves one behind

// The server states its limit in words of four bytes; half of it leaves ample room for the
// request's own header. The extended limit is 0 when the server has no big requests. A limit of
// 65535 words gives 131070 bytes, and larger limits are capped at 256 KiB.
size_t selectionPieceBytes() {
  long words = XExtendedMaxRequestSize(dpy);
  if (words == 0) words = XMaxRequestSize(dpy);
  return std::min<size_t>(size_t(words) * 4 / 2, 256 * 1024);
}

void putSelectionText(const XSelectionRequestEvent &r, Atom property, Atom type, const std::string &text) {
  if (text.size() <= selectionPieceBytes()) {
    XChangeProperty(dpy, r.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    return;
  }
  // A requestor that asks again for the same property starts afresh; two transfers on one property
  // would mix their pieces.
  std::erase_if(incrTransfers, [&](const IncrTransfer &t) { return t.requestor == r.requestor && t.property == property; });
  if (incrTransfers.size() >= maxIncrTransfers) incrTransfers.erase(incrTransfers.begin());
  incrTransfers.push_back({r.requestor, property, type, text});
  // Must come before the requestor is told of the property: its deletions drive the transfer, and
  // one made before we listen would be missed.
  XSelectInput(dpy, r.requestor, PropertyChangeMask);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the variable
  // must be a long and not a 32-bit integer.
  long total = long(text.size());
  XChangeProperty(dpy, r.requestor, property, atoms.incr, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&total), 1);
}

// The requestor read a piece (it deleted the property): the next one, or
// the empty piece that ends the transfer.  False when the event belongs
// to no transfer.
bool continueIncrTransfer(const XPropertyEvent &p) {
  if (p.state != PropertyDelete) return false;
  auto it = std::find_if(incrTransfers.begin(), incrTransfers.end(),
                         [&](const IncrTransfer &t) { return t.requestor == p.window && t.property == p.atom; });
  if (it == incrTransfers.end()) return false;
  // Reaches 0 once everything has been sent. With pieces of 256 KiB, a text of 600 KiB goes out as
  // 256, 256, 88 and 0 KiB.
  size_t n = std::min(selectionPieceBytes(), it->data.size() - it->sent);
  XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(it->data.data() + it->sent), int(n));
  it->sent += n;
  if (n == 0) {
    // The iterator is dead after the erase, so the event mask has to be withdrawn first.
    XSelectInput(dpy, it->requestor, NoEventMask);
    incrTransfers.erase(it);
  }
  XFlush(dpy);
  return true;
}

// Every request gets a reply, even one we cannot serve: the property None tells the requestor it
// was refused, where silence would leave it waiting for its timeout. The data is written before
// the notice goes out, as the requestor reads it on receiving the notice.
void answerSelectionRequest(const XSelectionRequestEvent &r) {
  XSelectionEvent reply = {};
  reply.type = SelectionNotify;
  reply.display = dpy;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  reply.property = None;
  // Old clients may name no property; by convention the target's name is then used as the
  // property.
  Atom property = r.property == None ? r.target : r.property;
  if (ownClipboard && r.selection == atoms.clipboard) {
    if (r.target == atoms.targets) {
      Atom list[] = {atoms.targets, atoms.utf8, XA_STRING, atoms.text};
      XChangeProperty(dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char *>(list), 4);
      reply.property = property;
    } else if (r.target == atoms.utf8 || r.target == atoms.text) {
      putSelectionText(r, property, atoms.utf8, clipboardText);
      reply.property = property;
    } else if (r.target == XA_STRING) {
      putSelectionText(r, property, XA_STRING, latin1FromUtf8(clipboardText));
      reply.property = property;
    }
  }
  XSendEvent(dpy, r.requestor, False, 0, reinterpret_cast<XEvent *>(&reply));
  XFlush(dpy);
}

using Clock = std::chrono::steady_clock;

// Waits until an event of [type] for the helper window is queued, or the
// deadline passes; other events stay queued for the pump.
bool waitForHelperEvent(int type, XEvent *out, Clock::time_point deadline) {
  for (;;) {
    if (XCheckTypedWindowEvent(dpy, helper, type, out)) return true;
    // Selection requests for our own clipboard must be answered while we wait.
    XEvent request;
    while (XCheckTypedEvent(dpy, SelectionRequest, &request)) answerSelectionRequest(request.xselectionrequest);
    // Recomputed on each turn, since unrelated events also wake the poll. The sleep is cut into
    // slices of at most 50 ms, so a lost connection is noticed even when the deadline is far off.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || lost) return false;
    struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, int(std::min<long long>(left, 50)));
    // Moves what has arrived on the socket into Xlib's queue without removing any event from it.
    XEventsQueued(dpy, QueuedAfterReading);
  }
}

bool readProperty(Atom *type, std::string *data) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char *bytes = nullptr;
  // The length counts 32-bit units and is large enough to take the whole value at once. True
  // deletes the property after reading, and to the sender of an INCR transfer that deletion is the
  // request for the next piece.
  if (XGetWindowProperty(dpy, helper, atoms.transfer, 0, 0x1FFFFFFF, True, AnyPropertyType, &actual, &format,
                         &count, &after, &bytes) != Success)
    return false;
  *type = actual;
  if (bytes) {
    data->assign(reinterpret_cast<char *>(bytes), count * size_t(format / 8));
    XFree(bytes);
  }
  // The type None means that the property did not exist, which differs from an existing property
  // of no bytes.
  return actual != None;
}

// One conversion of CLIPBOARD to [target]; INCR transfers are collected.
bool convertClipboard(Atom target, Atom *type, std::string *data, Clock::time_point deadline) {
  // Any old answer would look the same as a new one, so only the property None, the owner's
  // refusal, and the deadline are told apart from success here. A refusal lets wsGetClipboard go
  // on to another target.
  XConvertSelection(dpy, atoms.clipboard, target, atoms.transfer, helper, CurrentTime);
  XFlush(dpy);
  XEvent e;
  if (!waitForHelperEvent(SelectionNotify, &e, deadline) || e.xselection.property == None) return false;
  if (!readProperty(type, data)) return false;
  if (*type != atoms.incr) return true;
  data->clear();
  for (;;) {
    if (!waitForHelperEvent(PropertyNotify, &e, deadline)) return false;
    if (e.xproperty.atom != atoms.transfer || e.xproperty.state != PropertyNewValue) continue;
    std::string chunk;
    if (!readProperty(type, &chunk)) return false;
    if (chunk.empty()) return true;
    *data += chunk;
  }
}

// ---- Event translation --------------------------------------------------------------------

void fillPointer(WsEvent *e, Window w, int x, int y, int rx, int ry, unsigned state, Time t) {
  e->window = uint32_t(w);
  e->x = x;
  e->y = y;
  e->rootX = rx;
  e->rootY = ry;
  // X reports the state from just before the event, so the press of a modifier key does not yet
  // include it; translateKey corrects for that.
  e->modifiers = modifiersOf(state);
  e->time = uint32_t(t);
}

// The text of a key event, by the window's input context for presses.
void lookUpText(XEvent &x, WsEvent *e) {
  XKeyEvent &k = x.xkey;
  char buf[64];
  KeySym shifted = NoSymbol;
  auto it = windows.find(uint32_t(k.window));
  // The input context is used only for presses and only if the window has one. Other events reuse
  // the text kept for the press, or go through XLookupString.
  if (x.type == KeyPress && it != windows.end() && it->second.ic) {
    Status status;
    int n = Xutf8LookupString(it->second.ic, &k, buf, sizeof buf, &shifted, &status);
    // Tested before the looked-up characters because several of these keys also produce control
    // characters: BackSpace would otherwise arrive as 8 and not as 127.
    if (functionKeyUnit(shifted)) {
      keysymText(shifted, e);
    } else if (status == XLookupChars || status == XLookupBoth) {
      appendUtf8AsUtf16(buf, n, e);
    } else if (status == XLookupKeySym) {
      keysymText(shifted, e);
    }
  } else if (x.type == KeyRelease && pressedText.count(k.keycode)) {
    // The input method sees presses only: a release reports what its press did.
    const WsEvent &press = pressedText[k.keycode];
    std::copy(press.text, press.text + press.textLength, e->text);
    e->textLength = press.textLength;
  } else {
    int n = XLookupString(&k, buf, sizeof buf, &shifted, nullptr);
    if (functionKeyUnit(shifted)) keysymText(shifted, e);
    else if (n > 0) appendLocaleText(buf, n, e);
    else keysymText(shifted, e);
  }
}
// Modifier keys become wsModifiers events without text; other keys become key-down or key-up
// events with their text. Answers true in either case.
bool translateKey(XEvent &x, WsEvent *e) {
  XKeyEvent &k = x.xkey;
  fillPointer(e, k.window, k.x, k.y, k.x_root, k.y_root, k.state, k.time);
  e->keycode = k.keycode;
  // Index 0 is the symbol without Shift, so a key is recognised as a modifier whatever else is
  // held.
  KeySym sym = XLookupKeysym(&k, 0);
  if (unsigned m = modifierOfKey(sym)) {
    e->kind = wsModifiers;
    // Caps Lock is a toggle: its press flips the bit, and its release leaves what the server
    // reported. The other modifiers are set by their press and cleared by their release, because
    // the reported state is the one before the event.
    if (m == wsModCapsLock) {
      if (x.type == KeyPress) e->modifiers ^= m;
    } else if (x.type == KeyPress) {
      e->modifiers |= m;
    } else {
      e->modifiers &= ~m;
    }
    return true;
  }
  e->kind = x.type == KeyPress ? wsKeyDown : wsKeyUp;
  lookUpText(x, e);
  if (x.type == KeyPress && e->textLength == 0 && sym == NoSymbol) {
    // A key code another client has just given a symbol (as typing tools
    // do for characters the layout lacks) can be pressed before its
    // mapping's notice arrives: look it up once more in the server's
    // mapping of now.
    XMappingEvent changed = {};
    changed.type = MappingNotify;
    changed.display = dpy;
    changed.request = MappingKeyboard;
    changed.first_keycode = int(k.keycode);
    changed.count = 1;
    XRefreshKeyboardMapping(&changed);
    lookUpText(x, e);
  }
  // Stored only after the second look-up, so the release repeats the final text. An auto-repeated
  // press simply overwrites the entry, and the release removes it.
  if (x.type == KeyPress) pressedText[k.keycode] = *e;
  else pressedText.erase(k.keycode);
  return true;
}

// Answers -1 when the window has no WM_STATE, as before a window manager has handled it. The
// property's first item is the state, read as a long because that is how Xlib delivers format 32.
long wmStateOf(Window w) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char *bytes = nullptr;
  long state = -1;
  if (XGetWindowProperty(dpy, w, atoms.wmState, 0, 2, False, atoms.wmState, &actual, &format, &count, &after,
                         &bytes) == Success &&
      bytes && count > 0)
    state = reinterpret_cast<long *>(bytes)[0];
  if (bytes) XFree(bytes);
  return state;
}

// Translates one X event; false when it is nothing the GUI needs to see.
bool translate(XEvent &x, WsEvent *e) {
  *e = {};
  switch (x.type) {
  case KeyPress:
  case KeyRelease:
    return translateKey(x, e);
  case ButtonPress:
  case ButtonRelease: {
    XButtonEvent &b = x.xbutton;
    fillPointer(e, b.window, b.x, b.y, b.x_root, b.y_root, b.state, b.time);
    // The wheel comes as clicks of buttons 4 (up) and 5 (down). One turn is a press and a release,
    // so the release is dropped to keep one event for each step.
    if (b.button >= 4 && b.button <= 5) {
      if (x.type == ButtonRelease) return false;
      e->kind = wsWheel;
      e->delta = b.button == 4 ? 1.0 : -1.0;
      return true;
    }
    // Drops further buttons, among them 6 and 7, which usually stand for the horizontal wheel.
    if (b.button > 3) return false;
    e->kind = x.type == ButtonPress ? wsButtonDown : wsButtonUp;
    e->button = int(b.button);
    return true;
  }
  case MotionNotify: {
    XMotionEvent &m = x.xmotion;
    fillPointer(e, m.window, m.x, m.y, m.x_root, m.y_root, m.state, m.time);
    e->kind = wsMotion;
    // Uses X's numbers, as button events do: 1 left, 2 middle, 3 right. With several held, the
    // left wins over the right and the right over the middle.
    e->button = (m.state & Button1Mask) ? 1 : (m.state & Button3Mask) ? 3 : (m.state & Button2Mask) ? 2 : 0;
    return true;
  }
  case ConfigureNotify: {
    auto it = windows.find(uint32_t(x.xconfigure.window));
    if (it == windows.end()) return false;
    // The position in the X event may be relative to the window manager's frame, so the place on
    // the screen is asked from the server instead.
    WsRect now = wsContentRect(uint32_t(x.xconfigure.window));
    if (memcmp(&now, &it->second.last, sizeof now) == 0) return false;
    it->second.last = now;
    e->kind = wsConfigure;
    e->window = uint32_t(x.xconfigure.window);
    e->x = now.x;
    e->y = now.y;
    return true;
  }
  case Expose:
    // A count above 0 means that more exposures of the same series follow. Only the last one is
    // reported, and it carries no area.
    if (x.xexpose.count != 0) return false;
    e->kind = wsExpose;
    e->window = uint32_t(x.xexpose.window);
    return true;
  case FocusIn:
  case FocusOut:
    // A keyboard grab moves the focus only for its duration, and the details tested next concern
    // the pointer's window or a child of ours. In neither case has the window truly gained or lost
    // the focus.
    if (x.xfocus.mode == NotifyGrab || x.xfocus.mode == NotifyUngrab) return false;
    if (x.xfocus.detail == NotifyPointer || x.xfocus.detail == NotifyInferior) return false;
    e->kind = x.type == FocusIn ? wsFocusIn : wsFocusOut;
    e->window = uint32_t(x.xfocus.window);
    return true;
  case ClientMessage:
    // The window manager only asks; the window stays until the program destroys it.
    if (x.xclient.message_type != atoms.protocols || Atom(x.xclient.data.l[0]) != atoms.deleteWindow) return false;
    e->kind = wsCloseRequest;
    e->window = uint32_t(x.xclient.window);
    return true;
  case MapNotify: {
    auto it = windows.find(uint32_t(x.xmap.window));
    if (it == windows.end()) return false;
    it->second.mapped = true;
    // An ordinary first mapping is not reported, only the return from a reported iconic state.
    // Clearing both flags below also keeps the WM_STATE change that accompanies the return from
    // being reported a second time.
    if (!it->second.shownIconic) return false;
    it->second.iconic = it->second.shownIconic = false;
    e->kind = wsDeiconified;
    e->window = uint32_t(x.xmap.window);
    return true;
  }
  case UnmapNotify: {
    auto it = windows.find(uint32_t(x.xunmap.window));
    if (it != windows.end()) it->second.mapped = false;
    return false;
  }
  case PropertyNotify: {
    // Comes first because these deletions happen on other clients' windows, which have no entry in
    // windows.
    if (continueIncrTransfer(x.xproperty)) return false;
    auto it = windows.find(uint32_t(x.xproperty.window));
    if (it == windows.end() || x.xproperty.atom != atoms.wmState) return false;
    // A change the program asked for is reported as one the user made.
    bool iconic = wmStateOf(x.xproperty.window) == IconicState;
    if (iconic == it->second.shownIconic) return false;
    it->second.iconic = it->second.shownIconic = iconic;
    e->kind = iconic ? wsIconified : wsDeiconified;
    e->window = uint32_t(x.xproperty.window);
    return true;
  }
  case MappingNotify:
    // The keyboard's layout changed: look keys up in the new one.
    XRefreshKeyboardMapping(&x.xmapping);
    return false;
  case SelectionRequest:
    answerSelectionRequest(x.xselectionrequest);
    return false;
  case SelectionClear:
    if (x.xselectionclear.selection == atoms.clipboard) ownClipboard = false;
    return false;
  default:
    return false;
  }
}

// Asks the window manager to keep the content itself at (x, y) and build
// its frame around it (static gravity), keeping the size limits given.
void placeContentAt(Window w, int x, int y) {
  XSizeHints hints = {};
  long supplied;
  // Reads the present hints first, since setting them replaces the whole property and would lose
  // the limits from wsSetSizeHints. Without earlier hints the structure stays zeroed.
  XGetWMNormalHints(dpy, w, &hints, &supplied);
  hints.flags |= PPosition | USPosition | PWinGravity;
  hints.x = x;
  hints.y = y;
  hints.win_gravity = StaticGravity;
  XSetWMNormalHints(dpy, w, &hints);
}

void paintSplash(const char *text) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, splash, &a)) return;
  cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
  cairo_t *cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 14);
  double y = 30;
  std::string all(text);
  // The start may equal the size, so that an empty text or a trailing newline still counts as a
  // line. For "a\nb" the starts are 0 and 2, drawn at heights 30 and 50; the next start, 4, ends
  // the loop.
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    cairo_move_to(cr, 16, y);
    cairo_show_text(cr, all.substr(start, end - start).c_str());
    y += 20;
    start = end + 1;
  }
  cairo_destroy(cr);
  x11PutImage(splash, s, 0, 0);
  cairo_surface_destroy(s);
  XFlush(dpy);
}

}  // namespace

bool wsOpen() {
  // A dead connection still has its Display and tables; they must be freed before a new one can
  // take their place. On a live connection the call changes nothing and answers true.
  if (lost) wsClose();
  if (dpy) return true;
  const char *name = getenv("DISPLAY");
  if (!name || !*name) return false;
  dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  // The first two handlers hold for the whole process, the exit handler only for this Display, so
  // it must be set again on each opening.
  XSetErrorHandler(recordError);
  XSetIOErrorHandler(quietIOError);
  XSetIOErrorExitHandler(dpy, connectionLost, nullptr);
  root = DefaultRootWindow(dpy);
  atoms = {atom("WM_PROTOCOLS"), atom("WM_DELETE_WINDOW"), atom("CLIPBOARD"),  atom("TARGETS"),
           atom("UTF8_STRING"),  atom("TEXT"),             atom("INCR"),       atom("ENGINE_TRANSFER"),
           atom("_NET_WM_WINDOW_OPACITY"), atom("_NET_WM_ICON"), atom("WM_STATE")};
  // Property changes must be selected on the helper, because the pieces of a long clipboard text
  // are announced that way.
  XSetWindowAttributes attrs = {};
  attrs.event_mask = PropertyChangeMask;
  helper = XCreateWindow(dpy, root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
  openInputMethod();
  return true;
}

bool wsIsOpen() { return connected(); }
bool wsConnectionLost() { return lost; }

Display *x11Display() { return connected() ? dpy : nullptr; }
Window x11Root() { return root; }

// Input contexts go before the input method, and the method before the Display they were made on.
// Windows are destroyed by request only while the server is there. Cursor ids, queued events and
// transfers belong to the connection and are forgotten with it.
void wsClose() {
  if (!dpy) return;
  for (auto &w : windows) {
    if (w.second.ic) XDestroyIC(w.second.ic);
    if (!lost) XDestroyWindow(dpy, Window(w.first));
  }
  windows.clear();
  currentCursor = 0;
  synthesized.clear();
  pressedText.clear();
  x11ForgetTrackingWindows();
  if (inputMethod) XCloseIM(inputMethod);
  inputMethod = nullptr;
  XCloseDisplay(dpy);
  dpy = nullptr;
  // Reset only after XCloseDisplay: closing a dead connection can reach connectionLost again,
  // which stays silent as long as the flag is set.
  lost = false;
  splash = helper = 0;
  ownClipboard = false;
  incrTransfers.clear();
}

int wsConnectionFd() { return connected() ? ConnectionNumber(dpy) : -1; }

WsRect wsRootRect() {
  if (!connected()) return {0, 0, 0, 0};
  return {0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
}

int wsDepth() { return connected() ? DefaultDepth(dpy, DefaultScreen(dpy)) : 0; }

namespace {
// The primary monitor is put in front, so index 0 means the primary one where there is one.
// Without monitor data the whole root counts as a single monitor; without a connection the list is
// empty.
std::vector<WsRect> monitors() {
  std::vector<WsRect> out;
  if (!connected()) return out;
  int event, error, n = 0;
  if (XRRQueryExtension(dpy, &event, &error)) {
    XRRMonitorInfo *m = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; i < n; ++i) {
      WsRect r = {m[i].x, m[i].y, m[i].width, m[i].height};
      if (m[i].primary) out.insert(out.begin(), r); else out.push_back(r);
    }
    if (m) XRRFreeMonitors(m);
  }
  if (out.empty()) out.push_back(wsRootRect());
  return out;
}
}  // namespace

int wsMonitorCount() { return int(monitors().size()); }
// The list is fetched anew on each call, so an index may go stale when the monitors change; one
// out of range gives an empty rectangle.
WsRect wsMonitor(int i) {
  std::vector<WsRect> all = monitors();
  return i >= 0 && size_t(i) < all.size() ? all[size_t(i)] : WsRect{0, 0, 0, 0};
}

uint32_t wsCreateWindow(int x, int y, int width, int height, bool decorated, bool overrideRedirect) {
  if (!connected()) return 0;
  XSetWindowAttributes attrs = {};
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     ExposureMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
  attrs.override_redirect = overrideRedirect;
  attrs.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
  // XCreateWindow makes up the id on our side and returns it even if the server refuses the
  // window. Only the round trip below brings the error, and 0 is answered then.
  lastXError = 0;
  Window w = XCreateWindow(dpy, root, x, y, unsigned(std::max(width, 1)), unsigned(std::max(height, 1)), 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWEventMask | CWOverrideRedirect | CWBackPixel, &attrs);
  XSync(dpy, False);
  if (!w || lastXError) return 0;
  // Without this a window manager has no polite way to close the window and may cut the whole
  // connection.
  XSetWMProtocols(dpy, w, &atoms.deleteWindow, 1);
  placeContentAt(w, x, y);
  if (!decorated && !overrideRedirect) {
    // Ask the window manager for no decorations (the Motif hints every manager reads).
    long motif[5] = {2, 0, 0, 0, 0};
    Atom a = atom("_MOTIF_WM_HINTS");
    XChangeProperty(dpy, w, a, a, 32, PropModeReplace, reinterpret_cast<unsigned char *>(motif), 5);
  }
  if (currentCursor) XDefineCursor(dpy, w, currentCursor);
  WinInfo &info = windows[uint32_t(w)];
  // The context names the window as its client, so the window must exist on the server by now. It
  // may be null.
  info.ic = createInputContext(w);
  info.last = {x, y, width, height};
  return uint32_t(w);
}

void wsDestroyWindow(uint32_t w) {
  if (!connected()) return;
  auto it = windows.find(w);
  if (it == windows.end()) return;
  // The context refers to the window and so goes first. With the entry erased, late configure, map
  // and state events for the id are ignored by translate.
  if (it->second.ic) XDestroyIC(it->second.ic);
  windows.erase(it);
  XDestroyWindow(dpy, Window(w));
  XFlush(dpy);
}

void wsMapWindow(uint32_t w) {
  if (!connected()) return;
  XMapRaised(dpy, Window(w));
  // Set at once, without waiting for the server's notice, so wsIsMapped agrees with the program's
  // own calls. The window may therefore not be viewable yet.
  windows[w].mapped = windows[w].shown = true;
  XFlush(dpy);
}

void wsUnmapWindow(uint32_t w) {
  if (!connected()) return;
  XUnmapWindow(dpy, Window(w));
  windows[w].mapped = windows[w].shown = false;
  XFlush(dpy);
}

bool wsIsMapped(uint32_t w) {
  auto it = windows.find(w);
  return it != windows.end() && it->second.mapped;
}

// For a window not yet shown, only the hint is left, and the window manager reads it at the first
// mapping. A shown one is iconified by request. shownIconic is left alone, so the change still
// arrives as a wsIconified event.
void wsIconify(uint32_t w) {
  if (!connected()) return;
  auto it = windows.find(w);
  if (it == windows.end()) return;
  it->second.iconic = true;
  XWMHints hints = {};
  hints.flags = StateHint;
  hints.initial_state = IconicState;
  XSetWMHints(dpy, Window(w), &hints);
  if (it->second.shown) XIconifyWindow(dpy, Window(w), DefaultScreen(dpy));
  XFlush(dpy);
}

void wsDeiconify(uint32_t w) {
  if (!connected()) return;
  auto it = windows.find(w);
  if (it == windows.end()) return;
  XWMHints hints = {};
  hints.flags = StateHint;
  hints.initial_state = NormalState;
  // Replaces an iconic hint left by wsIconify; otherwise a window not yet shown would still start
  // as an icon.
  XSetWMHints(dpy, Window(w), &hints);
  // An iconified window is unmapped: mapping it again restores it.
  if (it->second.iconic && it->second.shown) XMapWindow(dpy, Window(w));
  it->second.iconic = false;
  XFlush(dpy);
}

bool wsIsIconic(uint32_t w) {
  auto it = windows.find(w);
  return it != windows.end() && it->second.iconic;
}

void wsMoveResize(uint32_t w, int x, int y, int width, int height) {
  if (!connected()) return;
  // The gravity hint must reach the window manager before the move, so that it takes x and y as
  // the place of the content and not of its frame.
  placeContentAt(Window(w), x, y);
  XMoveResizeWindow(dpy, Window(w), x, y, unsigned(std::max(width, 1)), unsigned(std::max(height, 1)));
  XFlush(dpy);
}

void wsSetTitles(uint32_t w, const char *title, const char *iconTitle) {
  if (!connected()) return;
  Xutf8SetWMProperties(dpy, Window(w), title, iconTitle, nullptr, 0, nullptr, nullptr, nullptr);
  XFlush(dpy);
}

void wsRaise(uint32_t w) {
  if (!connected()) return;
  XRaiseWindow(dpy, Window(w));
  XFlush(dpy);
}

void wsLower(uint32_t w) {
  if (!connected()) return;
  XLowerWindow(dpy, Window(w));
  XFlush(dpy);
}

void wsFocus(uint32_t w) {
  if (!connected() || !wsIsMapped(w)) return;
  // Our mapped flag can run ahead of the server, and giving the focus to a window that is not
  // viewable is an X error. The sync lets pending requests take effect before the state is asked.
  XSync(dpy, False);
  XWindowAttributes a;
  if (XGetWindowAttributes(dpy, Window(w), &a) && a.map_state == IsViewable)
    XSetInputFocus(dpy, Window(w), RevertToParent, CurrentTime);
  XFlush(dpy);
}

void wsSetSizeHints(uint32_t w, int minW, int minH, int maxW, int maxH) {
  if (!connected()) return;
  XSizeHints hints = {};
  long supplied;
  // Keeps the position and gravity set by placeContentAt. Equal minimum and maximum sizes ask for
  // a window that cannot be resized.
  XGetWMNormalHints(dpy, Window(w), &hints, &supplied);
  hints.flags |= PMinSize | PMaxSize;
  hints.min_width = minW;
  hints.min_height = minH;
  hints.max_width = maxW;
  hints.max_height = maxH;
  XSetWMNormalHints(dpy, Window(w), &hints);
}

void wsSetOpacity(uint32_t w, double alpha) {
  if (!connected()) return;
  // Expects alpha from 0 to 1 and does not clamp it: 0.5 gives 0x7FFFFFFF and 1 gives 0xFFFFFFFF.
  // The value is an unsigned long because Xlib reads format 32 data as longs.
  unsigned long value = (unsigned long)(alpha * 0xFFFFFFFFu);
  XChangeProperty(dpy, Window(w), atoms.opacity, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&value), 1);
}

WsRect wsContentRect(uint32_t w) {
  if (!connected()) return {0, 0, 0, 0};
  XWindowAttributes a;
  // The attributes give x and y relative to the parent, which may be a frame, so only the size is
  // taken from them; the position comes from translating the content's corner to the root.
  if (!XGetWindowAttributes(dpy, Window(w), &a)) return {0, 0, 0, 0};
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(dpy, Window(w), root, 0, 0, &rx, &ry, &child);
  return {rx, ry, a.width, a.height};
}

WsRect wsLastContentRect(uint32_t w) {
  auto it = windows.find(w);
  return it == windows.end() ? wsContentRect(w) : it->second.last;
}

// Reorders ws in place, bottom window first, as XQueryTree lists the root's children from bottom
// to top. If the root holds A, F, B and our window lies inside the frame F, its place is 1.
void wsSortByStacking(uint32_t *ws, int n) {
  if (!connected() || n < 2) return;
  Window rootOut, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &rootOut, &parent, &children, &count)) return;
  std::map<Window, int> position;
  for (unsigned i = 0; i < count; ++i) position[children[i]] = int(i);
  if (children) XFree(children);
  // A window's place is that of its top-level ancestor (the manager's frame).
  std::vector<std::pair<int, uint32_t>> keyed;
  for (int i = 0; i < n; ++i) {
    Window cur = Window(ws[i]);
    // A window whose ancestor is not found keeps -1 and sorts below the others. The climb stops
    // after eight levels, so odd trees cannot hold it up.
    int place = -1;
    for (int depth = 0; depth < 8 && cur && cur != root; ++depth) {
      auto it = position.find(cur);
      if (it != position.end()) {
        place = it->second;
        break;
      }
      Window *kids = nullptr;
      unsigned nk;
      if (!XQueryTree(dpy, cur, &rootOut, &parent, &kids, &nk)) break;
      if (kids) XFree(kids);
      cur = parent;
    }
    keyed.push_back({place, ws[i]});
  }
  // Stable, so windows with the same place keep the order the caller gave.
  std::stable_sort(keyed.begin(), keyed.end(), [](auto &a, auto &b) { return a.first < b.first; });
  for (int i = 0; i < n; ++i) ws[i] = keyed[size_t(i)].second;
}

void wsShowImage(uint32_t w, cairo_surface_t *image) {
  if (!connected() || !image) return;
  x11PutImage(Window(w), image, 0, 0);
  XFlush(dpy);
}

void x11PutImage(Drawable d, cairo_surface_t *image, int x, int y) {
  if (!connected() || cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE) return;
  cairo_format_t format = cairo_image_surface_get_format(image);
  if (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32) return;
  Window rootOut;
  int dx, dy;
  unsigned dw, dh, border, depth;
  if (!XGetGeometry(dpy, d, &rootOut, &dx, &dy, &dw, &dh, &border, &depth)) return;
  Visual *visual = DefaultVisual(dpy, DefaultScreen(dpy));
  // Our pixels are 32-bit words 0xAARRGGBB in host order: they go as they
  // are to a true-colour drawable of depth 24 or 32 with those masks.
  if ((depth != 24 && depth != 32) || visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 ||
      visual->blue_mask != 0xff)
    return;
  cairo_surface_flush(image);
  int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  // The XImage borrows cairo's pixels without copying them. Its depth is the drawable's, because
  // the server refuses an image whose depth differs.
  XImage *xi = XCreateImage(dpy, visual, depth, ZPixmap, 0, reinterpret_cast<char *>(cairo_image_surface_get_data(image)),
                            unsigned(width), unsigned(height), 32, cairo_image_surface_get_stride(image));
  if (!xi) return;
  // The pixels are words in host order; stating this lets Xlib swap the bytes for a server of the
  // other order. XInitImage must run afterwards, as it sets the image up anew from the changed
  // fields.
  xi->byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;
  xi->bits_per_pixel = 32;
  if (XInitImage(xi)) {
    GC gc = XCreateGC(dpy, d, 0, nullptr);
    XPutImage(dpy, d, gc, xi, 0, 0, x, y, unsigned(width), unsigned(height));
    XFreeGC(dpy, gc);
  }
  // XDestroyImage would otherwise free the pixel buffer together with the XImage.
  xi->data = nullptr;  // cairo's
  XDestroyImage(xi);
}

void wsSetIcon(uint32_t w, const uint32_t *argb, int width, int height) {
  if (!connected() || width <= 0 || height <= 0) return;
  // The property holds width, height and then the pixels row by row, so a 2 by 2 icon has 6 items.
  // Each takes a whole long here, though only 32 bits are sent.
  std::vector<unsigned long> data;
  data.push_back((unsigned long)width);
  data.push_back((unsigned long)height);
  for (long i = 0; i < long(width) * height; ++i) data.push_back(argb[i]);
  XChangeProperty(dpy, Window(w), atoms.icon, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(data.data()), int(data.size()));
}

namespace {
bool readDrawable(Drawable d, int x, int y, int width, int height, uint32_t *xrgb, int strideBytes) {
  // An empty area counts as read: nothing is written, and the answer is only whether there is a
  // connection.
  if (!connected() || width <= 0 || height <= 0) return connected();
  lastXError = 0;
  XImage *img = XGetImage(dpy, d, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!img) return false;
  // With 32-bit pixels in the layout wanted, a row is copied and just its top byte cleared. Other
  // layouts go pixel by pixel through XGetPixel.
  bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
              img->blue_mask == 0xFF && img->byte_order == LSBFirst;
  for (int row = 0; row < height; ++row) {
    uint32_t *dst = reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(xrgb) + long(row) * strideBytes);
    if (fast) {
      const uint32_t *src = reinterpret_cast<const uint32_t *>(img->data + long(row) * img->bytes_per_line);
      for (int col = 0; col < width; ++col) dst[col] = src[col] & 0xFFFFFF;
      continue;
    }
    for (int col = 0; col < width; ++col) {
      unsigned long p = XGetPixel(img, col, row);
      // Scales a channel of any width to 0..255. For the mask 0xF800 the shift is 11 and the
      // maximum 31, so 31 becomes 255 and 16 becomes 131. A zero mask is answered early, which
      // also avoids dividing by zero.
      auto channel = [&](unsigned long mask) -> uint32_t {
        if (!mask) return 0;
        int shift = __builtin_ctzl(mask);
        unsigned long max = mask >> shift;
        return uint32_t(((p & mask) >> shift) * 255 / max);
      };
      dst[col] = channel(img->red_mask) << 16 | channel(img->green_mask) << 8 | channel(img->blue_mask);
    }
  }
  XDestroyImage(img);
  return true;
}
}  // namespace

bool wsReadScreen(int x, int y, int width, int height, uint32_t *xrgb, int strideBytes) {
  return readDrawable(root, x, y, width, height, xrgb, strideBytes);
}

bool wsReadWindow(uint32_t w, int x, int y, int width, int height, uint32_t *xrgb, int strideBytes) {
  return readDrawable(Window(w), x, y, width, height, xrgb, strideBytes);
}

int wsPending() {
  if (!connected()) return 0;
  // Counts raw X events too, many of which translate drops, so a positive count does not promise
  // that wsNextEvent will deliver one.
  return int(synthesized.size()) + XPending(dpy);
}

bool wsNextEvent(WsEvent *e) {
  if (!connected()) return false;
  for (;;) {
    // Looked at on each turn, because XFilterEvent below can run the preedit callbacks, which put
    // their events here.
    if (!synthesized.empty()) {
      *e = synthesized.front();
      synthesized.pop_front();
      return true;
    }
    // XPending may itself discover that the server is gone, hence the test of lost after it.
    if (!XPending(dpy) || lost) return false;
    XEvent x;
    XNextEvent(dpy, &x);
    // The input method has taken this event for itself; translating it as well would enter the key
    // twice.
    if (XFilterEvent(&x, None)) continue;
    if (translate(x, e)) return true;
  }
}

void wsSync() {
  if (connected()) XSync(dpy, False);
}

void wsSetClipboard(const std::string &utf8) {
  if (!connected()) return;
  clipboardText = utf8;
  XSetSelectionOwner(dpy, atoms.clipboard, helper, CurrentTime);
  // The server may decline the change without an error, so the owner is asked back rather than
  // assumed.
  ownClipboard = XGetSelectionOwner(dpy, atoms.clipboard) == helper;
  XFlush(dpy);
}

bool wsGetClipboard(std::string *utf8, int timeoutMs) {
  if (!connected()) return false;
  // Our own text is answered directly, with no conversion through the server.
  if (ownClipboard && XGetSelectionOwner(dpy, atoms.clipboard) == helper) {
    *utf8 = clipboardText;
    return true;
  }
  ownClipboard = false;
  if (XGetSelectionOwner(dpy, atoms.clipboard) == None) return false;
  // One deadline covers both attempts, so the fallback to Latin-1 does not double the wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Atom type;
  std::string data;
  if (convertClipboard(atoms.utf8, &type, &data, deadline)) {
    *utf8 = data;
    return true;
  }
  if (convertClipboard(XA_STRING, &type, &data, deadline)) {
    *utf8 = utf8FromLatin1(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    return true;
  }
  return false;
}

void wsBell() {
  if (!connected()) return;
  XBell(dpy, 0);
  XFlush(dpy);
}

uint32_t wsCreateCursor(const uint32_t *argb, int width, int height, int hotX, int hotY) {
  if (!connected() || width < 1 || height < 1) return 0;
  XcursorImage *image = XcursorImageCreate(width, height);
  if (!image) return 0;
  // The server refuses a hot spot outside the picture.
  image->xhot = XcursorDim(std::clamp(hotX, 0, width - 1));
  image->yhot = XcursorDim(std::clamp(hotY, 0, height - 1));
  // argb must hold width times height pixels without padding between rows.
  memcpy(image->pixels, argb, size_t(width) * size_t(height) * 4);
  lastXError = 0;
  Cursor c = XcursorImageLoadCursor(dpy, image);
  XcursorImageDestroy(image);
  // Forces out any error from the cursor's creation, so that a refused cursor is answered as 0.
  XSync(dpy, False);
  return lastXError ? 0 : uint32_t(c);
}

void wsShowCursor(uint32_t cursor) {
  if (!connected()) return;
  // Remembered so that windows created later get it too. Cursor 0 removes our choice from the
  // windows, which then show the cursor they inherit.
  currentCursor = Cursor(cursor);
  for (auto &w : windows) XDefineCursor(dpy, Window(w.first), currentCursor);
  XFlush(dpy);
}

void wsFreeCursor(uint32_t cursor) {
  if (!connected() || !cursor) return;
  // Otherwise currentCursor would keep a freed id, and the next window created would be given it.
  if (currentCursor == Cursor(cursor)) wsShowCursor(0);
  XFreeCursor(dpy, Cursor(cursor));
  XFlush(dpy);
}

void wsWarpPointer(int rootX, int rootY) {
  if (!connected()) return;
  XWarpPointer(dpy, None, root, 0, 0, 0, 0, rootX, rootY);
  XFlush(dpy);
}

bool wsPointer(int *rootX, int *rootY, unsigned *buttons) {
  if (!connected()) return false;
  Window r, c;
  int wx, wy;
  unsigned mask;
  if (!XQueryPointer(dpy, root, &r, &c, rootX, rootY, &wx, &wy, &mask)) return false;
  *buttons = (mask & Button1Mask ? 1 : 0) | (mask & Button2Mask ? 2 : 0) | (mask & Button3Mask ? 4 : 0);
  return true;
}

void wsResetInputMethod(uint32_t w) {
  auto it = windows.find(w);
  if (it == windows.end() || !it->second.ic) return;
  // The reset returns any unfinished text, which is ours to free. It is thrown away, as is the
  // composition kept for the window.
  char *left = XmbResetIC(it->second.ic);
  if (left) XFree(left);
  it->second.preedit.clear();
}

void wsShowSplash(const char *text) {
  if (!connected()) return;
  // Created on the first call and centred on the first monitor: at 1920 pixels wide its left edge
  // lies 750 in. Later calls keep the window and only repaint the text.
  if (!splash) {
    WsRect m = wsMonitor(0);
    int w = 420, h = 90;
    XSetWindowAttributes attrs = {};
    attrs.override_redirect = True;
    attrs.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
    attrs.event_mask = ExposureMask;
    splash = XCreateWindow(dpy, root, m.x + (m.width - w) / 2, m.y + (m.height - h) / 2, unsigned(w),
                           unsigned(h), 1, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XStoreName(dpy, splash, "engine splash");
    XMapRaised(dpy, splash);
    XSync(dpy, False);
  }
  paintSplash(text);
}

void wsCloseSplash() {
  if (!connected() || !splash) return;
  XDestroyWindow(dpy, splash);
  splash = 0;
  XFlush(dpy);
}

bool wsSplashShown() { return splash != 0; }
