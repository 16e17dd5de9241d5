// The JSON text of a record, as Terraform's plugin client parses it.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <vector>

#include "internal/base/json_quote.h"
#include "internal/logging/log_internal.h"

namespace zelk::logging {
namespace {

// Builds the one-line JSON object of a log record. appendRecord gathers the reserved keys and the
// call's fields into a flat array with unique keys, sorts it, and merges in the shared fields,
// whose text FieldSet made when they were set. Both sides must therefore be in the same byte order
// of keys. Values pass through appendValue on either path, so a field looks the same whether it is
// shared or given with the record.
const char* levelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Off:
      break;
  }
  return "off";
}

void appendValue(std::string& out, const FieldValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    base::appendJsonString(out, *s, base::JsonControlEscapes::Short);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, *i);
    out.append(digits, static_cast<size_t>(result.ptr - digits));
  } else if (std::get<bool>(value)) {
    out.append("true", 4);
  } else {
    out.append("false", 5);
  }
}

// One key of a record: a reserved key with its text, or a field.
struct Entry {
  // Keys and texts are views and values are pointers into the caller's lists, so an entry is valid
  // only while those lists stay unchanged.
  std::string_view key;
  std::string_view text;
  const FieldValue* value;  // null for a reserved key
};

}  // namespace

void appendRecord(std::string& out, Level level, std::string_view module, std::string_view message,
                  std::initializer_list<const Fields*> lists, std::string_view timestamp,
                  const FieldSet* shared) {
  // Room for the four reserved keys plus every field, an upper bound since duplicates and an empty
  // module take no slot. With 20 fields the total is 24 and the stack array suffices; with 21 the
  // vector is used.
  size_t total = 4;
  for (const Fields* list : lists) total += list->size();
  Entry local[24];
  std::vector<Entry> heap;
  Entry* entries = local;
  if (total > std::size(local)) {
    heap.resize(total);
    entries = heap.data();
  }
  size_t count = 0;
  entries[count++] = {"@level", levelName(level), nullptr};
  entries[count++] = {"@message", message, nullptr};
  if (!module.empty()) entries[count++] = {"@module", module, nullptr};
  entries[count++] = {"@timestamp", timestamp, nullptr};
  // Entries below this index are the reserved ones: 4, or 3 without a module.
  const size_t reserved = count;
  for (const Fields* list : lists) {
    for (const auto& field : *list) {
      const std::string_view key = field.first;
      // A linear search over the entries so far, which are not sorted yet. A field named like a
      // reserved key is dropped; one seen before has its value replaced, so the last list wins.
      size_t at = 0;
      while (at < count && entries[at].key != key) ++at;
      if (at < reserved) continue;
      if (at < count) {
        entries[at].value = &field.second;
      } else {
        entries[count++] = {key, {}, &field.second};
      }
    }
  }
  // Keys are unique by now, so the unstable sort still gives one fixed order.
  std::sort(entries, entries + count, [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // The shared fields come in key order with their text made: merged in,
  // each unless the record has its own field of that key.
  static const Fields kNoFields;
  static const std::vector<std::string> kNoText;
  const Fields& sharedFields = shared != nullptr ? shared->fields() : kNoFields;
  const std::vector<std::string>& sharedText = shared != nullptr ? shared->jsonText() : kNoText;
  size_t next = 0;
  size_t i = 0;
  out.push_back('{');
  while (i < count || next < sharedFields.size()) {
    // Each pass writes exactly one member, so a comma is due on all passes but the first.
    if (i > 0 || next > 0) out.push_back(',');
    // When the entries have run out, the loop condition guarantees a shared field is left and this
    // branch is taken, so entries[count] is never read.
    if (next < sharedFields.size() &&
        (i == count || std::string_view(sharedFields[next].first) < entries[i].key)) {
      out.append(sharedText[next++]);
      continue;
    }
    if (next < sharedFields.size() &&
        std::string_view(sharedFields[next].first) == entries[i].key) {
      ++next;  // the record's own field wins
    }
    base::appendJsonString(out, entries[i].key, base::JsonControlEscapes::Short);
    out.push_back(':');
    if (entries[i].value != nullptr) {
      appendValue(out, *entries[i].value);
    } else {
      base::appendJsonString(out, entries[i].text, base::JsonControlEscapes::Short);
    }
    ++i;
  }
  out.push_back('}');
}

FieldSet::FieldSet(const Fields& fields) {
  // A key that occurs twice in the list keeps its last value.
  for (const auto& [key, value] : fields) set(key, value);
}

void FieldSet::set(std::string_view key, const FieldValue& value) {
  // Keeps fields_ sorted by key and text_ parallel to it: text_[i] is the finished member of
  // fields_[i], such as "port":80 with its quotes. appendRecord relies on both.
  auto at = std::lower_bound(fields_.begin(), fields_.end(), key,
                             [](const auto& field, std::string_view k) { return field.first < k; });
  std::string text;
  base::appendJsonString(text, key, base::JsonControlEscapes::Short);
  text.push_back(':');
  appendValue(text, value);
  // Computed before the insertion below, which invalidates the iterator.
  const auto index = static_cast<size_t>(at - fields_.begin());
  if (at != fields_.end() && at->first == key) {
    at->second = value;
    text_[index] = std::move(text);
    return;
  }
  fields_.emplace(at, std::string(key), value);
  text_.emplace(text_.begin() + static_cast<std::ptrdiff_t>(index), std::move(text));
}

std::string formatRecord(Level level, std::string_view module, std::string_view message,
                         const Fields& fields, std::string_view timestamp) {
  std::string out;
  appendRecord(out, level, module, message, {&fields}, timestamp);
  return out;
}

}  // namespace zelk::logging
