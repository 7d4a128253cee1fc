// The records of the window book's file "windows.json" (and its copy
// "windows.last.json"): the whole file, one saved window, and a window's
// outer frame in logical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velbrook/json/record.h"
#include "velbrook/result.h"

namespace velbrook::app::windows {

struct Frame {
  double x = 0;  // left edge
  double y = 0;  // top edge
  double w = 0;
  double h = 0;

  // Every member finite: only such a frame is written as an object.
  bool finite() const;

  static Result<Frame, json::Error> deserialize(std::string_view text);
  // {"x":…,"y":…,"w":…,"h":…}; a frame with a member that is not finite is
  // written null as a whole, so that the file still reads (without it).
  std::string serialize() const;
  bool operator==(const Frame&) const = default;
};

struct Win {
  std::string id;              // the window's label
  std::optional<Frame> frame;
  bool fullscreen = false;
  bool maximized = false;
  json::Value view;            // the page's own view state, null when none

  static Result<Win, json::Error> deserialize(std::string_view text);
  // Compact, all five keys; "frame" and "view" null when there is none.
  std::string serialize() const;
  bool operator==(const Win&) const = default;
};

struct Saved {
  std::uint32_t v = 1;  // read and ignored; always written 1
  std::vector<Win> windows;

  // The whole file; only white space may follow the record.
  static Result<Saved, json::Error> deserialize(std::string_view text);
  // {"v":1,"windows":[…]}
  std::string serialize() const;
  bool operator==(const Saved&) const = default;
};

// null gives none; anything else is read as a Frame.
Result<std::optional<Frame>, json::Error> read_optional_frame(json::Reader& r);

constexpr auto json_record(const Frame*) {
  return json::record("Frame",
                      json::required("x", &Frame::x),
                      json::required("y", &Frame::y),
                      json::required("w", &Frame::w),
                      json::required("h", &Frame::h));
}

constexpr auto json_record(const Win*) {
  return json::record("Win",
                      json::required("id", &Win::id),
                      json::defaulted("frame", &Win::frame),
                      json::defaulted("fullscreen", &Win::fullscreen),
                      json::defaulted("maximized", &Win::maximized),
                      json::defaulted("view", &Win::view));
}

constexpr auto json_record(const Saved*) {
  return json::record("Saved",
                      json::required("v", &Saved::v),
                      json::required("windows", &Saved::windows));
}

}  // namespace velbrook::app::windows

namespace velbrook::json {

// A window's frame: null is none; a frame that is not finite is written null.
template <>
struct Codec<std::optional<app::windows::Frame>> {
  static Result<void, Error> read(Reader& r, std::optional<app::windows::Frame>& out);
  static Result<void, Error> read(const Value& v, std::optional<app::windows::Frame>& out);
  static void write(Writer& w, const std::optional<app::windows::Frame>& v);
};

}  // namespace velbrook::json
