#!/usr/bin/env bash
# Installs dependencies, builds the sanitizer (ASan+UBSan) build and the fuzz targets, and
# runs the whole test suite with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_targets
# The concurrency suites also run under ThreadSanitizer.
tsan_suites=(
  tests/base/base_concurrency_tests
  tests/activity/activity_tests
  tests/host/host_guard_tests
  tests/host/host_parts_tests
  tests/host/host_session_tests
  tests/host/host_lifecycle_tests
  tests/host/host_job_tests
  tests/host/host_channels_tests
  tests/ssh/ssh_integration_tests
  tests/controller/controller_connect_tests
  tests/controller/controller_run_tests
  tests/controller/controller_manager_tests
  tests/e2e/e2e_relay_tests
  tests/local/local_server_tests
  tests/desktop/desktop_device_tests
  tests/desktop/desktop_agent_tests
  tests/desktop/desktop_two_devices_tests
  tests/e2e/e2e_recover_tests
  tests/e2e/e2e_terminal_tests
  tests/updater/updater_manager_test
  tests/tunnel/tunnel_relay_stream_test
  tests/tunnel/tunnel_relay_test
  tests/tunnel/tunnel_tls_stream_test
  tests/tunnel/tunnel_websocket_client_test
  tests/agentmcp/agentmcp_session_tests
  tests/agentmcp/agentmcp_tasks_tests
  tests/agentmcp/agentmcp_tools_e2e_tests
)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_suites[@]##*/}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --preset debug
ctest --test-dir build/fuzz --output-on-failure -j "$jobs"
for suite in "${tsan_suites[@]}"; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "build/tsan/$suite" --gtest_filter='-*DeathTest*'
done
