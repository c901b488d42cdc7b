// The SSH names and bytes that controller and host speak to each other once the transport
// is up: the pairing user, the global and channel request names, the channel types, the
// verdict byte of the access channel, the size limits and the approval wait both sides
// count on.
// Constants only; the one place where either side reads them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovix::protocol {

// The user name of a controller that proves the pairing code as its password.
inline constexpr std::string_view kPairingUser = "tovix";

// Global requests (controller to host).
inline constexpr std::string_view kRequestInfo = "info-v1@tovix";
inline constexpr std::string_view kRequestKeepalive = "keepalive@tovix";
inline constexpr std::string_view kRequestControllerIdentity = "controller-identity-v1@tovix";
inline constexpr std::string_view kRequestJobStatus = "job-status-v1@tovix";

// Channel types (opened by the controller).
inline constexpr std::string_view kChannelAccess = "access-v1@tovix";
inline constexpr std::string_view kChannelJob = "job-v1@tovix";
inline constexpr std::string_view kChannelJobReplay = "job-replay-v1@tovix";
inline constexpr std::string_view kChannelPTY = "pty-v1@tovix";

// Channel requests: the controller cancels a job or terminal and resizes a terminal; the
// host announces an approved job's start and a terminal's start and exit.
inline constexpr std::string_view kRequestCancel = "cancel@tovix";
inline constexpr std::string_view kRequestResize = "resize@tovix";
inline constexpr std::string_view kRequestJobStarted = "job-started-v1@tovix";
inline constexpr std::string_view kRequestPTYStarted = "pty-started-v1@tovix";
inline constexpr std::string_view kRequestPTYExit = "pty-exit-v1@tovix";

// The one byte the host writes on the access channel.
inline constexpr std::uint8_t kVerdictApproved = 1;
inline constexpr std::uint8_t kVerdictDenied = 2;
inline constexpr std::uint8_t kVerdictExpired = 3;

// Limits both ends hold: the info reply and the job JSON sent as a job channel's open data.
inline constexpr std::size_t kMaxInfoBytes = 1024;
inline constexpr std::size_t kMaxJobBytes = 131072;

// How long the host waits for its user's approval of an access request or a job, by
// default; the controller announces the same wait.
inline constexpr std::chrono::seconds kApprovalWait{60};
inline constexpr int kApprovalWaitSeconds = static_cast<int>(kApprovalWait.count());

}  // namespace tovix::protocol
