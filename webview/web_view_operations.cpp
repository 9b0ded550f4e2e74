// WebViewHost: the thin operations that hand the view and their arguments to
// one engine call each, converting texts on the way.
//
// Texts of the program are code page 936; the engine takes UTF-16 or UTF-8.
// Without a view, or when the engine lacks a call, an operation does nothing
// and answers its empty result.
#include <cstring>
#include <limits>

#include "engine_binding.h"
#include "script_binding.h"
#include "text.h"
#include "web_view_host.h"

namespace zir {

// BMP layout of the page snapshot.
constexpr uint32_t kBmpFileHeaderSize = 14;
// Added to the 14-byte file header this puts the first pixel at byte 54, the offset
// MakeSnapshotBmp writes.
constexpr uint32_t kBmpInfoHeaderSize = 40;
// 96 dots per inch over 0.0254 m is 3779.5, rounded up.
constexpr int32_t kBmpPixelsPerMetre = 3780;  // 96 dpi

static std::u16string Widen(std::string_view text);
static std::string NarrowUtf8(const char* utf8);
static std::string NarrowWide(const wchar_t* wide);
static void CopyUtf8Field(char* field, size_t fieldSize, std::string_view local);
static void PutLe16(std::string& out, uint16_t v);
static void PutLe32(std::string& out, uint32_t v);

// Calls engine function `fn` with the view and `args` when both exist.
template <typename Fn, typename... Args>
static void CallWithView(Fn fn, wkeWebView view, Args... args) {
  // Both checks are made here, so callers can pass an engine function that was not found. The
  // engine's result, if it has one, is dropped.
  if (view && fn) fn(view, args...);
}
// `empty` also fixes the result type, to which the engine's answer is cast. Pointer callers name R
// themselves, because a bare nullptr would make R nullptr_t.
template <typename R, typename Fn, typename... Args>
static R AskWithView(R empty, Fn fn, wkeWebView view, Args... args) {
  return (view && fn) ? static_cast<R>(fn(view, args...)) : empty;
}

void WebViewHost::SetDebugConfig(const char* name, std::string_view value) {
  if (!name) return;
  // Two steps, code page 936 to UTF-16 to UTF-8. The local owns the bytes, so the pointer given to
  // the engine is good only until this function returns.
  std::string utf8 = WideToUtf8(Widen(value));
  CallWithView(engine::wkeSetDebugConfig(), view, name, utf8.c_str());
}
// The value goes out byte for byte, so the caller must supply it in the encoding the option
// expects.
void WebViewHost::SetDebugConfigRaw(const char* name, const char* value) {
  if (name) CallWithView(engine::wkeSetDebugConfig(), view, name, value);
}
void WebViewHost::SetNavigationToNewWindowEnabled(bool enabled) {
  CallWithView(engine::wkeSetNavigationToNewWindowEnable(), view, enabled);
}
void WebViewHost::SetTouchEnabled(bool enabled) {
  CallWithView(engine::wkeSetTouchEnabled(), view, enabled);
}
void WebViewHost::SetNpapiPluginsEnabled(bool enabled) {
  CallWithView(engine::wkeSetNpapiPluginsEnabled(), view, enabled);
}
void WebViewHost::SetHeadlessEnabled(bool enabled) {
  CallWithView(engine::wkeSetHeadlessEnabled(), view, enabled);
}
void WebViewHost::SetDragEnabled(bool enabled) {
  CallWithView(engine::wkeSetDragEnable(), view, enabled);
}
void WebViewHost::SetMemoryCacheEnabled(bool enabled) {
  CallWithView(engine::wkeSetMemoryCacheEnable(), view, enabled);
}
void WebViewHost::SetCspCheckEnabled(bool enabled) {
  CallWithView(engine::wkeSetCspCheckEnable(), view, enabled);
}
void WebViewHost::Sleep() { CallWithView(engine::wkeSleep(), view); }
void WebViewHost::Wake() { CallWithView(engine::wkeWake(), view); }
// False also stands for a missing view or engine call, so it does not prove that the view sleeps.
bool WebViewHost::IsAwake() const { return AskWithView(false, engine::wkeIsAwake(), view); }
void WebViewHost::EditorSelectAll() { CallWithView(engine::wkeEditorSelectAll(), view); }
void WebViewHost::EditorUnSelect() { CallWithView(engine::wkeEditorUnSelect(), view); }
void WebViewHost::EditorCopy() { CallWithView(engine::wkeEditorCopy(), view); }
void WebViewHost::EditorCut() { CallWithView(engine::wkeEditorCut(), view); }
void WebViewHost::EditorPaste() { CallWithView(engine::wkeEditorPaste(), view); }
void WebViewHost::EditorDelete() { CallWithView(engine::wkeEditorDelete(), view); }
void WebViewHost::EditorUndo() { CallWithView(engine::wkeEditorUndo(), view); }
void WebViewHost::EditorRedo() { CallWithView(engine::wkeEditorRedo(), view); }
void WebViewHost::SetMediaVolume(float volume) {
  CallWithView(engine::wkeSetMediaVolume(), view, volume);
}
float WebViewHost::GetMediaVolume() const {
  return AskWithView(0.0f, engine::wkeGetMediaVolume(), view);
}
// The host only passes the pointer on: it keeps no copy and never frees it, so what it points to
// stays the caller's concern.
void WebViewHost::SetUserKeyValue(const char* key, void* value) {
  if (key) CallWithView(engine::wkeSetUserKeyValue(), view, key, value);
}
void* WebViewHost::GetUserKeyValue(const char* key) const {
  return key ? AskWithView<void*>(nullptr, engine::wkeGetUserKayValue(), view, key) : nullptr;
}
wkeWebFrameHandle WebViewHost::MainFrame() const {
  return AskWithView<wkeWebFrameHandle>(nullptr, engine::wkeWebFrameGetMainFrame(), view);
}
bool WebViewHost::IsMainFrame(wkeWebFrameHandle frame) const {
  return AskWithView(false, engine::wkeIsMainFrame(), view, frame);
}
void WebViewHost::CollectGarbage(long intervalMs) {
  CallWithView(engine::wkeGC(), view, intervalMs);
}

// The widened temporary lives until SetUserAgentW returns, so the pointer taken from it there
// holds for the whole engine call. The Load functions below work the same way.
void WebViewHost::SetUserAgent(std::string_view userAgent) { SetUserAgentW(Widen(userAgent)); }
void WebViewHost::SetUserAgentW(const std::u16string& userAgent) {
  CallWithView(engine::wkeSetUserAgentW(), view, AsWide(userAgent));
}
void WebViewHost::Load(std::string_view urlOrHtml) { LoadW(Widen(urlOrHtml)); }
void WebViewHost::LoadW(const std::u16string& urlOrHtml) {
  CallWithView(engine::wkeLoadW(), view, AsWide(urlOrHtml));
}
void WebViewHost::LoadUrl(std::string_view url) { LoadUrlW(Widen(url)); }
void WebViewHost::LoadUrlW(const std::u16string& url) {
  CallWithView(engine::wkeLoadURLW(), view, AsWide(url));
}
void WebViewHost::LoadHtml(std::string_view html) { LoadHtmlW(Widen(html)); }
void WebViewHost::LoadHtmlW(const std::u16string& html) {
  CallWithView(engine::wkeLoadHTMLW(), view, AsWide(html));
}
void WebViewHost::LoadFile(std::string_view path) { LoadFileW(Widen(path)); }
void WebViewHost::LoadFileW(const std::u16string& path) {
  CallWithView(engine::wkeLoadFileW(), view, AsWide(path));
}

// Copies the engine's text at once, so the result does not depend on how long the engine keeps its
// buffer.
std::string WebViewHost::GetUrlRaw() const {
  const char* url = AskWithView<const char*>(nullptr, engine::wkeGetURL(), view);
  return url ? std::string(url) : std::string();
}
// Characters that code page 936 lacks cannot come through unchanged; GetUrlRaw keeps the full
// text.
std::string WebViewHost::GetUrl() const {
  return NarrowUtf8(AskWithView<const char*>(nullptr, engine::wkeGetURL(), view));
}

// This and the state queries below all answer false without a view, so a false here does not mean
// that a page has finished loading.
bool WebViewHost::IsLoading() const { return AskWithView(false, engine::wkeIsLoading(), view); }
bool WebViewHost::IsLoadingSucceeded() const {
  return AskWithView(false, engine::wkeIsLoadingSucceeded(), view);
}
bool WebViewHost::IsLoadingFailed() const {
  return AskWithView(false, engine::wkeIsLoadingFailed(), view);
}
bool WebViewHost::IsLoadingCompleted() const {
  return AskWithView(false, engine::wkeIsLoadingCompleted(), view);
}
bool WebViewHost::IsDocumentReady() const {
  return AskWithView(false, engine::wkeIsDocumentReady(), view);
}
void WebViewHost::StopLoading() { CallWithView(engine::wkeStopLoading(), view); }
void WebViewHost::Reload() { CallWithView(engine::wkeReload(), view); }

std::string WebViewHost::GetTitle() const {
  return NarrowWide(AskWithView<const wchar_t*>(nullptr, engine::wkeGetTitleW(), view));
}
std::u16string WebViewHost::GetTitleW() const {
  const wchar_t* title = AskWithView<const wchar_t*>(nullptr, engine::wkeGetTitleW(), view);
  return std::u16string(AsU16(title));
}

// The sizes are 0 without a view. Snapshot counts on this kind of answer: it paints only when both
// content sizes are above 0.
int WebViewHost::GetWidth() const { return AskWithView(0, engine::wkeGetWidth(), view); }
int WebViewHost::GetHeight() const { return AskWithView(0, engine::wkeGetHeight(), view); }
int WebViewHost::GetContentWidth() const {
  return AskWithView(0, engine::wkeGetContentWidth(), view);
}
int WebViewHost::GetContentHeight() const {
  return AskWithView(0, engine::wkeGetContentHeight(), view);
}
void WebViewHost::SetFocus() { CallWithView(engine::wkeSetFocus(), view); }
void WebViewHost::KillFocus() { CallWithView(engine::wkeKillFocus(), view); }

jsValue WebViewHost::RunScript(std::string_view script) { return RunScriptW(Widen(script)); }
jsValue WebViewHost::RunScriptW(const std::u16string& script) {
  // Without a page there is no value: undefined, as a throwing script gives.
  if (!view || !engine::wkeRunJSW()) return ScriptUndefined();
  return engine::wkeRunJSW()(view, AsWide(script));
}
// The script goes out unconverted and must already be UTF-8. It is passed as a zero-terminated
// string, so a zero byte inside it ends the script there.
jsValue WebViewHost::RunUtf8Script(const std::string& script) {
  // ScriptUndefined itself falls back to 0 when the engine lacks that call too.
  if (!view || !engine::wkeRunJS()) return ScriptUndefined();
  return engine::wkeRunJS()(view, script.c_str());
}
jsExecState WebViewHost::GlobalExec() const {
  return AskWithView<jsExecState>(nullptr, engine::wkeGlobalExec(), view);
}

void WebViewHost::SetZoomFactor(float factor) {
  CallWithView(engine::wkeSetZoomFactor(), view, factor);
}
// 0 means that there was no answer, so check for it before dividing by the factor.
float WebViewHost::GetZoomFactor() const {
  return AskWithView(0.0f, engine::wkeGetZoomFactor(), view);
}
int WebViewHost::GetCursorType() const {
  return AskWithView(0, engine::wkeGetCursorInfoType(), view);
}
// Returned as the engine gives it, with no conversion to code page 936, unlike GetTitle. SetName
// passes its text on unconverted as well.
std::string WebViewHost::GetName() const {
  const char* name = AskWithView<const char*>(nullptr, engine::wkeGetName(), view);
  return name ? std::string(name) : std::string();
}
void WebViewHost::SetName(const char* name) {
  if (name) CallWithView(engine::wkeSetName(), view, name);
}
void WebViewHost::MoveToCenter() { CallWithView(engine::wkeMoveToCenter(), view); }

void WebViewHost::SetProxy(int type, std::string_view host, uint16_t port,
                           std::string_view userName, std::string_view password) {
  // Checked before the record is built, so the password is not copied when nobody would receive
  // it.
  if (!view || !engine::wkeSetViewProxy()) return;
  wkeProxy record = MakeProxyRecord(type, host, port, userName, password);
  engine::wkeSetViewProxy()(view, &record);
  // The record holds a password: do not leave it on the stack.
  SecureZeroMemory(&record, sizeof(record));
}

wkeProxy MakeProxyRecord(int type, std::string_view host, uint16_t port,
                         std::string_view userName, std::string_view password) {
  wkeProxy record;
  // Clears the tails of the text fields and any padding too, so no stale stack bytes reach the
  // engine with the record.
  std::memset(&record, 0, sizeof(record));
  record.type = type;
  // Taking the limit from the field itself keeps the cut right if the record's layout changes. A
  // longer text is shortened without any report.
  CopyUtf8Field(record.hostname, sizeof(record.hostname), host);
  record.port = port;
  CopyUtf8Field(record.username, sizeof(record.username), userName);
  CopyUtf8Field(record.password, sizeof(record.password), password);
  return record;
}

// Stretches the view to the full content size, paints it into memory, then puts the old size back.
// Everything it needs is looked up first, so the page is not touched when an engine call is
// missing.
std::string WebViewHost::Snapshot() {
  auto runJs = engine::wkeRunJS();
  auto resize = engine::wkeResize();
  auto paint = engine::wkePaint();
  if (!view || !runJs || !resize || !paint) return std::string();
  // Hides the scroll bars before the content is measured, so they neither take up room nor show in
  // the picture.
  runJs(view, "document.body.style.overflow='hidden'");
  const int width = GetContentWidth();
  const int height = GetContentHeight();
  // Must be read before the resize below, which replaces these values.
  const int oldWidth = GetWidth();
  const int oldHeight = GetHeight();
  std::string bmp;
  // A page wider or taller than 32767 would overflow the BMP's own sizes
  // long before memory runs out; such pages give no snapshot.
  constexpr int kLargestSide = 32767;
  // At the limit, 32767 x 32767 x 4 + 54 = 4294705210 bytes, which still fits the 32-bit size
  // fields of a BMP.
  if (width > 0 && height > 0 && width <= kLargestSide && height <= kLargestSide) {
    resize(view, width, height);
    // The cast comes first so that the product is not computed in int: 20000 x 30000 x 4 is
    // 2400000000, above the int maximum of 2147483647.
    std::string pixels(static_cast<size_t>(width) * height * 4, '\0');
    // The last argument is the length of a row in bytes, with no gap between rows, as
    // MakeSnapshotBmp expects.
    paint(view, pixels.data(), width * 4);
    // Copies the pixels, so for a moment both buffers are in memory: 800 x 2000 needs 6400000
    // bytes, and the file 54 more.
    bmp = MakeSnapshotBmp(pixels.data(), width, height);
    resize(view, oldWidth, oldHeight);
  }
  // Outside the size check, because the style was changed before it and a page that was not
  // painted needs this step too.
  runJs(view, "document.body.style.overflow='visible'");
  return bmp;
}

std::string MakeSnapshotBmp(const void* pixels, int width, int height) {
  if (!pixels || width <= 0 || height <= 0) return std::string();
  // 64 bits are enough for any pair of positive int sizes: the largest product is (2^32 - 2)^2,
  // and adding the headers still does not wrap.
  const uint64_t imageSize = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
  const uint64_t offset = kBmpFileHeaderSize + kBmpInfoHeaderSize;
  if (imageSize + offset > std::numeric_limits<uint32_t>::max()) return std::string();
  std::string out;
  out.reserve(static_cast<size_t>(offset + imageSize));
  out += "BM";
  // Size of the whole file. A 2 x 1 picture has 8 pixel bytes, so this is 62, written as 3E 00 00
  // 00.
  PutLe32(out, static_cast<uint32_t>(offset + imageSize));
  PutLe16(out, 0);
  PutLe16(out, 0);
  PutLe32(out, static_cast<uint32_t>(offset));
  PutLe32(out, kBmpInfoHeaderSize);
  PutLe32(out, static_cast<uint32_t>(width));
  // A height of 600 becomes -600, stored as FFFFFDA8. With a positive height, readers would show
  // the picture upside down.
  PutLe32(out, static_cast<uint32_t>(-height));  // negative: rows run top-down
  PutLe16(out, 1);                               // planes
  PutLe16(out, 32);                              // bits per pixel
  PutLe32(out, 0);                               // BI_RGB
  PutLe32(out, static_cast<uint32_t>(imageSize));
  PutLe32(out, kBmpPixelsPerMetre);
  PutLe32(out, kBmpPixelsPerMetre);
  PutLe32(out, 0);  // colours used
  PutLe32(out, 0);  // important colours
  // BMP rows must be a multiple of 4 bytes long. 32-bit pixels always meet that, so the rows go in
  // as one block without padding.
  out.append(static_cast<const char*>(pixels), static_cast<size_t>(imageSize));
  return out;
}

static std::u16string Widen(std::string_view text) { return LocalToWide(text, kGbkCodePage); }

static std::string NarrowUtf8(const char* utf8) {
  // Null is what AskWithView gives without a view, so it must be caught before the text is read.
  if (!utf8 || !*utf8) return std::string();
  return WideToLocal(Utf8ToWide(utf8), kGbkCodePage);
}

static std::string NarrowWide(const wchar_t* wide) {
  if (!wide || !*wide) return std::string();
  return WideToLocal(AsU16(wide), kGbkCodePage);
}

// Copies `local` as UTF-8 into a zero-filled field, leaving room for the
// terminating zero and never splitting a character.
static void CopyUtf8Field(char* field, size_t fieldSize, std::string_view local) {
  // Without this, fieldSize - 1 would wrap to the largest size_t and the copy would run past the
  // field.
  if (fieldSize == 0) return;
  std::string utf8 = WideToUtf8(LocalToWide(local, kGbkCodePage));
  // Example: two Chinese characters, E4 B8 AD E6 96 87, into a field of 6. The limit is 5, but
  // bytes 5 and 4 are continuation bytes, so it drops to 3 and only the first character is copied.
  size_t length = utf8.size() < fieldSize - 1 ? utf8.size() : fieldSize - 1;
  // The loop looks at the first byte left out, so it may run only after a cut; otherwise that
  // index would be the end of the text.
  if (length < utf8.size()) {
    // Back up over continuation bytes (10xxxxxx) to a character start.
    while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(field, utf8.data(), length);
  // length is at most fieldSize - 1, so the zero always lands inside the field.
  field[length] = '\0';
}

// Shifts give the low byte first whatever the machine's own byte order; 32 becomes 20 00.
static void PutLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Negative values arrive as their two's complement bits. For example, 3780 is 0EC4 in hexadecimal
// and comes out as C4 0E 00 00.
static void PutLe32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace zir
