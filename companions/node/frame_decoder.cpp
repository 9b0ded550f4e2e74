/*
 * Turns a browser image from base64 text into 32-bit pixels. Base64Decode yields the PNG bytes;
 * DecodePng passes them through WIC into a Frame and treats the alpha as the caller's PngAlpha
 * says. Both return false on failure and may leave their output partly filled, so test the result
 * before using it.
 */
#include "frame_decoder.h"

#include <windows.h>
#include <wincodec.h>

#include <algorithm>

#include "handles.h"

namespace node {

static int Base64Value(char c);

bool Base64Decode(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) {
      if (c == '\n' || c == '\r') continue;
      return false;
    }
    // Six bits come in per character and a byte leaves once eight are there. For "TW", 19 and 22
    // give 1238 in 12 bits; shifted right by 4 that is 77, "M".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool DecodePng(const std::vector<uint8_t>& png, PngAlpha alpha, Frame* frame) {
  zir::ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              factory.put_void()))) {
    return false;
  }
  zir::ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.put()))) return false;
  if (FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size())))) return false;
  zir::ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put()))) {
    return false;
  }
  zir::ComPtr<IWICBitmapFrameDecode> source;
  if (FAILED(decoder->GetFrame(0, source.put()))) return false;
  zir::ComPtr<IWICBitmapSource> converted;
  // WIC takes PNG colours as straight, so asking for PBGRA multiplies them by alpha. Asking for
  // BGRA leaves already premultiplied values alone; multiplying them again would darken them.
  const GUID& format = alpha == PngAlpha::Straight ? GUID_WICPixelFormat32bppPBGRA : GUID_WICPixelFormat32bppBGRA;
  if (FAILED(WICConvertBitmapSource(format, source.get(), converted.put()))) return false;
  UINT w = 0, h = 0;
  // The limit also keeps w * h * 4 at 2^30 or less, within a 32-bit UINT.
  if (FAILED(converted->GetSize(&w, &h)) || w == 0 || h == 0 || w > 16384 || h > 16384) return false;
  frame->width = static_cast<int>(w);
  frame->height = static_cast<int>(h);
  frame->pixels.resize(size_t(w) * h);
  if (FAILED(converted->CopyPixels(nullptr, w * 4, w * h * 4, reinterpret_cast<BYTE*>(frame->pixels.data())))) {
    return false;
  }
  if (alpha == PngAlpha::Premultiplied) {
    // A colour above its alpha is no premultiplied colour; the layered
    // window would show it brighter than white. Clamp instead.
    for (uint32_t& p : frame->pixels) {
      uint32_t a = p >> 24;
      if (a == 0xFF) continue;
      // For example 0x80FF4020 has alpha 0x80, so red drops from 0xFF to 0x80 and the pixel
      // becomes 0x80804020.
      uint32_t r = std::min((p >> 16) & 0xFF, a), g = std::min((p >> 8) & 0xFF, a), b = std::min(p & 0xFF, a);
      p = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  return true;
}

static int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace node
