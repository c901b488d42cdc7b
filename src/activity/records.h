// The files of a record directory and of a request claim, and their JSON forms.
//
//   {ID}/job.json            Meta, written at creation and at every stage change
//   {ID}/stdout.log          raw standard output
//   {ID}/stderr.log          raw standard error
//   {ID}/result.json         RecordOutcome, written once when the record finishes
//   {ID}/remote-result.json  the partner's JobStatus (outgoing records)
//   .requests/{incoming,outgoing}/{requestId}  Claim, created exclusively
//
// Record files are two-space indented JSON with a final newline; claims are one line of
// compact JSON. Decoders treat their input as hostile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/bytes.h"
#include "protocol/job.h"
#include "protocol/job_status.h"
#include "protocol/outcome.h"

namespace tovix::activity {

inline constexpr const char* kJobFile = "job.json";
inline constexpr const char* kResultFile = "result.json";
inline constexpr const char* kRemoteFile = "remote-result.json";
inline constexpr const char* kStdoutFile = "stdout.log";
inline constexpr const char* kStderrFile = "stderr.log";
inline constexpr const char* kRequestsDir = ".requests";
// Readers decode at most this much of a JSON file.
inline constexpr std::size_t kJsonLimit = 524288;

// The partner and secret an outgoing tracked job can be looked up with.
struct RequestProof {
  std::string device_id;
  crypto::Bytes secret;  // exactly 32 bytes when valid

  friend bool operator==(const RequestProof&, const RequestProof&) = default;
};

// "job.json": the record as begun, with its confirmed stage.
struct Meta {
  std::uint64_t id = 0;
  std::string direction;
  std::string peer;
  std::string directory;
  protocol::Job job;
  std::optional<TimePoint> started;  // absent: zero or missing on disk
  bool recoverable = false;
  std::string last_stage;
  bool approved = false;
};

// "result.json": how the record ended.
struct RecordOutcome {
  std::string status;
  std::string message;
  std::optional<std::uint32_t> exit_code;
  std::optional<TimePoint> ended;
  bool approved = false;
  std::string save_error;
  std::string reason;
  bool executing = false;
  std::optional<protocol::Outcome> outcome;
};

// A request claim: the record that owns a request ID, with the proof for outgoing ones.
struct Claim {
  std::uint64_t record_id = 0;
  std::optional<RequestProof> proof;
};

void WriteJson(JsonObjectWriter& out, const RequestProof& value);
void ReadJson(JsonObjectReader& in, RequestProof& value);
void WriteJson(JsonObjectWriter& out, const Meta& value);
void ReadJson(JsonObjectReader& in, Meta& value);
void WriteJson(JsonObjectWriter& out, const RecordOutcome& value);
void ReadJson(JsonObjectReader& in, RecordOutcome& value);
void WriteJson(JsonObjectWriter& out, const Claim& value);
void ReadJson(JsonObjectReader& in, Claim& value);

std::string encodeMeta(const Meta& meta);
Result<Meta> decodeMeta(std::string_view text);
std::string encodeOutcome(const RecordOutcome& outcome);
Result<RecordOutcome> decodeOutcome(std::string_view text);
std::string encodeClaim(const Claim& claim);
Result<Claim> decodeClaim(std::string_view text);
std::string encodeRemote(const protocol::JobStatus& status);
Result<protocol::JobStatus> decodeRemote(std::string_view text);

}  // namespace tovix::activity
