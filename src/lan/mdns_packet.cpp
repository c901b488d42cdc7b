/*
 * Converts DNS messages between wire bytes and Message, for use with mDNS. Parse walks a packet
 * with a bounds-checked Reader, passing each resource record to ReadRecord, and gives up on the
 * whole packet at the first malformed field. Build goes the other way through Writer, which writes
 * names in full without compression. NameEquals compares names the way DNS does, ignoring ASCII
 * case.
 */
#include "lan/mdns_packet.h"

namespace tovix::lan::mdns {
namespace {

// Counts the wire form of a name: length bytes, label bytes and the closing zero.
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;

// Each read checks the remaining bytes first. A failed read can leave the cursor partway, as when
// U32 gets only its high half, so callers must stop at the first false.
class Reader {
 public:
  explicit Reader(crypto::ByteView data) : data_(data) {}

  bool U8(std::uint8_t& out) {
    if (pos_ + 1 > data_.size()) return false;
    out = data_[pos_++];
    return true;
  }
  bool U16(std::uint16_t& out) {
    if (pos_ + 2 > data_.size()) return false;
    out = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& out) {
    std::uint16_t hi = 0, lo = 0;
    if (!U16(hi) || !U16(lo)) return false;
    out = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }

  // A name at the cursor, following compression pointers. Every pointer must point
  // before the label it appears in, so the walk always ends.
  bool Name(std::string& out) {
    out.clear();
    std::size_t at = pos_;
    bool jumped = false;
    std::size_t wire_length = 1;
    for (;;) {
      if (at >= data_.size()) return false;
      const std::uint8_t length = data_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= data_.size()) return false;
        // The low 14 bits are an offset from the packet's start: bytes C0 0C point to offset 12.
        const std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | data_[at + 1];
        if (target >= at) return false;
        // The cursor resumes after the first pointer; later jumps only affect where labels are
        // read.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) return false;  // reserved label types
      if (length == 0) {
        if (!jumped) pos_ = at + 1;
        return true;
      }
      if (length > kMaxLabel || at + 1 + length > data_.size()) return false;
      // Labels reached through pointers count too, so a pointer back to labels that lead into it
      // again ends here once the total passes 255.
      wire_length += length + 1;
      if (wire_length > kMaxName) return false;
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(data_.data() + at + 1), length);
      at += 1 + length;
    }
  }

  bool Skip(std::size_t count) {
    if (pos_ + count > data_.size()) return false;
    pos_ += count;
    return true;
  }
  std::size_t pos() const { return pos_; }
  // Unchecked: the position must already be known to lie within the data.
  void Seek(std::size_t pos) { pos_ = pos; }
  crypto::ByteView data() const { return data_; }

 private:
  crypto::ByteView data_;
  std::size_t pos_ = 0;
};

bool ReadRecord(Reader& in, Record& record) {
  std::uint16_t length = 0;
  if (!in.Name(record.name) || !in.U16(record.type) || !in.U16(record.klass) ||
      !in.U32(record.ttl) || !in.U16(length)) {
    return false;
  }
  const std::size_t start = in.pos();
  // The end is checked up front and Seek(end) finishes the record, so the next one starts in the
  // right place whatever this type's data left unread.
  const std::size_t end = start + length;
  if (end > in.data().size()) return false;
  switch (record.type) {
    case kTypeA: {
      if (length != 4) return false;
      std::uint32_t value = 0;
      if (!in.U32(value)) return false;
      record.address = value;
      break;
    }
    case kTypePTR:
      // Compression lets the name's labels lie elsewhere, but its bytes at the cursor must end
      // inside this record's data.
      if (!in.Name(record.target) || in.pos() > end) return false;
      break;
    case kTypeSRV: {
      std::uint16_t priority = 0, weight = 0;
      if (!in.U16(priority) || !in.U16(weight) || !in.U16(record.port) || !in.Name(record.target) ||
          in.pos() > end) {
        return false;
      }
      break;
    }
    case kTypeTXT:
      record.text.assign(in.data().begin() + static_cast<std::ptrdiff_t>(start),
                         in.data().begin() + static_cast<std::ptrdiff_t>(end));
      break;
    // Other types stay in the list with just their name, type, class and ttl.
    default:
      break;
  }
  in.Seek(end);
  return true;
}

class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }
  // Labels longer than 63 bytes are cut: our names never have them.
  void Name(std::string_view name) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // Each label is written as a length byte and its text: a.local becomes 1 a 5 local 0.
    while (!name.empty()) {
      const std::size_t dot = name.find('.');
      std::string_view label = name.substr(0, dot);
      if (label.size() > kMaxLabel) label = label.substr(0, kMaxLabel);
      U8(static_cast<std::uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      name.remove_prefix(dot + 1);
    }
    U8(0);
  }
  std::size_t size() const { return out_.size(); }
  // Overwrites two bytes already written; at + 1 must be below size().
  void PatchU16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  void Append(crypto::ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  crypto::Bytes Take() { return std::move(out_); }

 private:
  crypto::Bytes out_;
};

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<Message> Parse(crypto::ByteView packet) {
  if (packet.size() > kMaxPacket) return std::nullopt;
  Reader in(packet);
  Message message;
  std::uint16_t counts[4] = {};
  if (!in.U16(message.id) || !in.U16(message.flags)) return std::nullopt;
  for (auto& count : counts) {
    if (!in.U16(count)) return std::nullopt;
  }
  // Every question takes at least 5 bytes and every record at least 11: counts that
  // cannot fit are refused before anything is allocated.
  const std::size_t remaining = packet.size() - in.pos();
  // One question and two records, for example, need 5 + 22 = 27 bytes after the 12-byte header.
  const std::size_t needed = counts[0] * std::size_t{5} +
                             (counts[1] + std::size_t{counts[2]} + counts[3]) * std::size_t{11};
  if (needed > remaining || counts[0] > kMaxEntries || counts[1] > kMaxEntries ||
      counts[2] > kMaxEntries || counts[3] > kMaxEntries) {
    return std::nullopt;
  }
  message.questions.reserve(counts[0]);
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    if (!in.Name(q.name) || !in.U16(q.type) || !in.U16(q.klass)) return std::nullopt;
    message.questions.push_back(std::move(q));
  }
  // Answer, authority and additional records end up in one list in wire order, without a note of
  // their section.
  const std::size_t records = counts[1] + std::size_t{counts[2]} + counts[3];
  message.records.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    Record r;
    if (!ReadRecord(in, r)) return std::nullopt;
    message.records.push_back(std::move(r));
  }
  return message;
}

// One trailing dot is ignored on either side, so "name." and "name" are equal.
bool NameEquals(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The last records, as many as the second argument says, are counted as additional and the rest as
// answers: 4 records with additional 3 give section counts 1, 0 and 3. A larger value is cut to
// the record count.
crypto::Bytes Build(const Message& message, std::size_t additional) {
  if (additional > message.records.size()) additional = message.records.size();
  Writer out;
  out.U16(message.id);
  out.U16(message.flags);
  out.U16(static_cast<std::uint16_t>(message.questions.size()));
  out.U16(static_cast<std::uint16_t>(message.records.size() - additional));
  out.U16(0);
  out.U16(static_cast<std::uint16_t>(additional));
  for (const Question& q : message.questions) {
    out.Name(q.name);
    out.U16(q.type);
    out.U16(q.klass);
  }
  for (const Record& r : message.records) {
    out.Name(r.name);
    out.U16(r.type);
    out.U16(r.klass);
    out.U32(r.ttl);
    // The data length is known only after the data is written, so a zero holds its place; an A
    // record patches in 4, an SRV record 6 plus its encoded name.
    const std::size_t length_at = out.size();
    out.U16(0);
    const std::size_t start = out.size();
    switch (r.type) {
      case kTypeA:
        out.U32(r.address);
        break;
      case kTypePTR:
        out.Name(r.target);
        break;
      case kTypeSRV:
        out.U16(0);
        out.U16(0);
        out.U16(r.port);
        out.Name(r.target);
        break;
      default:
        out.Append(r.text);
        break;
    }
    out.PatchU16(length_at, static_cast<std::uint16_t>(out.size() - start));
  }
  return out.Take();
}

}  // namespace tovix::lan::mdns
