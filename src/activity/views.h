// The history and live views of the archive. Both return a Snapshot, so the activity
// window and the agents' activity tool render them alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tovix::activity {

inline constexpr int kListPageSize = 30;
inline constexpr std::int64_t kOutputPageSize = 65536;

struct Query {
  std::uint64_t id = 0;  // 0: no particular record
  int list_page = 0;
  int output_page = 0;
  bool stderr_stream = false;  // show standard error instead of standard output
};

struct Item {
  std::uint64_t id = 0;
  std::string title;
  std::string time;
  std::string status;
};

struct Detail {
  std::uint64_t id = 0;
  std::string kind;
  std::string status;
  std::string overview;
  std::string input;
  std::string stdout_text;
  std::string stderr_text;
  std::string progress;
  std::string folder;
  int output_page = 0;
  int output_pages = 0;
  std::string request_id;
  bool can_lookup = false;
  bool can_recover = false;
};

struct Snapshot {
  std::vector<Item> items;
  std::optional<Detail> detail;
  int list_page = 0;
  int list_pages = 0;
  std::string error;
};

// The readable progress of a Codex CLI task from its JSON event lines.
std::string codexProgress(std::string_view output);

// One page of an output log, cut so that no UTF-8 character is split.
struct OutputPage {
  std::string text;
  int page = 0;
  int pages = 0;
};

// JSON forms, with the keys the window and the agents read ("listPage", "canLookup", ...).
void WriteJson(JsonObjectWriter& out, const Query& value);
void ReadJson(JsonObjectReader& in, Query& value);
void WriteJson(JsonObjectWriter& out, const Item& value);
void ReadJson(JsonObjectReader& in, Item& value);
void WriteJson(JsonObjectWriter& out, const Detail& value);
void ReadJson(JsonObjectReader& in, Detail& value);
void WriteJson(JsonObjectWriter& out, const Snapshot& value);
void ReadJson(JsonObjectReader& in, Snapshot& value);

}  // namespace tovix::activity
