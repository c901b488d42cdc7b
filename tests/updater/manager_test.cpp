// The update manager's phases, texts, diagnostic events and tasks, against a real HTTPS
// server on 127.0.0.1 (test certificate authority trusted through SSL_CERT_FILE). The
// apply step is replaced so that nothing is installed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>

#include "base/json.h"
#include "updater/https_fixture.h"
#include "updater/manager.h"

namespace tovix::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::Route;

// Holds its own strings, because the sink is handed views that need not outlive the call.
struct Event {
  std::string level;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Collects the manager's diagnostic events.
class DiagRecorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive the
  // manager that calls it.
  DiagSink Sink() {
    return [this](std::string_view level, std::string_view event, std::span<const DiagField> fields) {
      Event e{std::string(level), std::string(event), {}};
      for (const auto& [k, v] : fields) e.fields.emplace_back(k, v);
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  // Waits for the `nth` (1-based) event named `name`.
  std::optional<Event> WaitFor(const std::string& name, int nth = 1) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    // The predicate rescans the whole list on each wake, so an event that came before the call
    // counts too. After 10 seconds without a match the result is empty, which callers must check.
    cv_.wait_for(lock, 10s, [&] {
      int seen = 0;
      for (const Event& e : events_) {
        // The counter rises only on a matching name: with nth = 2, the first match makes it 1 and
        // the scan goes on to the next.
        if (e.name == name && ++seen == nth) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const Event& e : events_) names.push_back(e.name);
    return names;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Waits until `ready` holds for the manager's status, using its change notification.
Status WaitStatus(UpdateManager& manager, const std::function<bool(const Status&)>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // The version is read before the snapshot. A change that lands between the two makes this
    // number stale, so the wait below returns at once instead of missing it.
    const std::uint64_t seen = manager.Version();
    Status status = manager.Snapshot();
    // On timeout the latest status is returned even though it does not match, so callers compare
    // the phase themselves. A phase that passes quickly between two snapshots can be missed.
    if (ready(status) || std::chrono::steady_clock::now() > deadline) return status;
    // Each wait is capped at one second so that the 10 second deadline is looked at even if
    // nothing changes.
    manager.WaitForChange(seen, Background(), 1s);
  }
}

auto PhaseIs(const std::string& phase) {
  // The phase is captured by value because the returned function outlives the argument.
  return [phase](const Status& s) { return s.phase == phase; };
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = testing::TestPki::Create().release();
    ASSERT_NE(pki_, nullptr);
    // The variable is process-wide and replaces any earlier value. It has to be set before a
    // client first loads its trusted authorities.
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // The order matters: the hash needs the finished zip, and Publish puts that hash into the
  // manifest.
  void SetUp() override {
    server_ = HttpsServer::Start(*pki_);
    ASSERT_TRUE(testing::MakeZip(dir_.path + "/good.zip",
                                 {{.name = "tovix-windows", .data = "app", .mode = S_IFREG | 0755},
                                  {.name = "tovix", .data = "cli", .mode = S_IFREG | 0755}}));
    sha_ = testing::FileSha256(dir_.path + "/good.zip");
    server_->Set("/pkg.zip", Route{.file = dir_.path + "/good.zip"});
    Publish("1.0.2");
  }
  // The manager goes first, while the server and the members its callbacks write to still exist.
  void TearDown() override {
    manager_.reset();
    server_->Stop();
  }

  // Replaces the manifest route, so the next check sees this version. An empty sha stands for the
  // hash of good.zip. The manager is built as 1.0.1, so "1.0.2" is an offer and "1.0.1" or "1.0.0"
  // is not.
  void Publish(const std::string& version, const std::string& sha = "") {
    server_->Set("/latest.json",
                 Route{.body = R"({"version":")" + version + R"(","notes":"新功能","pageUrl":")" +
                               server_->Url("/download") + R"(","assets":{"linux-amd64":{"url":")" +
                               server_->Url("/pkg.zip") + R"(","sha256":")" + (sha.empty() ? sha_ : sha) +
                               R"("}}})"});
  }

  // "default" stands for this server's manifest, whose port is known only at run time, while an
  // empty url means no update source. The delays are copied here, so a test must change them
  // before calling Make.
  UpdateManager& Make(std::string url = "default") {
    UpdateManagerOptions options;
    options.manifest_url = url == "default" ? server_->Url("/latest.json") : url;
    options.current_version = "1.0.1";
    options.default_page = "https://tovix.example.com/";
    options.cache_dir = dir_.path + "/data/updates";
    options.diag = diag_.Sink();
    // Stands in for the installer: it notes the stage path and its top-level names, then returns
    // the result the test chose. Names are sorted because directory order is unspecified.
    options.apply = [this](const std::string& stage) -> Result<void> {
      staged_files_.clear();
      for (const auto& entry : fs::directory_iterator(stage)) {
        staged_files_.push_back(entry.path().filename().string());
      }
      std::sort(staged_files_.begin(), staged_files_.end());
      last_stage_ = stage;
      return apply_result_;
    };
    options.first_check_delay = first_delay_;
    options.check_interval = interval_;
    manager_ = std::make_unique<UpdateManager>(std::move(options));
    return *manager_;
  }

  static testing::TestPki* pki_;
  std::unique_ptr<HttpsServer> server_;
  testing::TempDir dir_;
  std::string sha_;
  DiagRecorder diag_;
  // Read when the apply step runs. Left as it is, the install succeeds; a test assigns an error to
  // make it fail.
  Result<void> apply_result_;
  std::vector<std::string> staged_files_;
  std::string last_stage_;
  std::chrono::milliseconds first_delay_{2000};
  // 21600000 ms is 6 hours, so at most the first scheduled check could fall within a test that
  // keeps the defaults.
  std::chrono::milliseconds interval_{21600000};
  // Declared last so that it is destroyed first, before the recorder and the strings its callbacks
  // use.
  std::unique_ptr<UpdateManager> manager_;
};

testing::TestPki* UpdateManagerTest::pki_ = nullptr;

TEST_F(UpdateManagerTest, WithoutAManifestAddressEverythingIsOff) {
  UpdateManager& m = Make("");
  m.StartBackground();
  // An unchanged version after Check shows that the status did not even pass through "checking".
  const std::uint64_t version = m.Version();
  m.Check(true);
  EXPECT_EQ(m.Version(), version);
  Result<void> applied = m.Apply();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "当前版本未配置更新源");
  // Empty fields and zero progress are left out of the JSON, and the page falls back to the
  // default one.
  EXPECT_EQ(EncodeJson(m.Snapshot()),
            R"({"enabled":false,"phase":"idle","currentVersion":"1.0.1","pageUrl":"https://tovix.example.com/"})");
  // Closing first means no background work can add a request or an event after the two checks
  // below.
  m.Close();
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(diag_.Names().empty());
}

TEST_F(UpdateManagerTest, InteractiveChecksShowEachOutcome) {
  UpdateManager& m = Make();
  Result<void> early = m.Apply();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "当前没有可安装的新版本，请先检查更新");

  struct Case {
    std::function<void()> publish;
    std::string phase;
    std::string message;
    std::string latest;
    std::string notes;
  };
  // The cases share one manager and depend on their order. The 503 answer carries no version, so
  // the status still shows 1.0.1 from the case before it, and notes are shown only with an offer.
  const std::vector<Case> cases = {
      {[&] { Publish("1.0.2"); }, "available", "", "1.0.2", "新功能"},
      {[&] { Publish("1.0.1"); }, "up-to-date", "当前已是最新版本（1.0.1）", "1.0.1", ""},
      {[&] { server_->Set("/latest.json", Route{.status = 503, .body = "busy"}); }, "error",
       "更新服务器返回状态 503", "1.0.1", ""},
      {[&] { Publish("1.0.0"); }, "up-to-date", "当前已是最新版本（1.0.1）", "1.0.0", ""},
  };
  for (const Case& c : cases) {
    c.publish();
    m.Check(true);
    const Status checking = m.Snapshot();
    // The check may already have finished by the time of the snapshot, so the "checking" text is
    // compared only if that phase is caught.
    if (checking.phase == "checking") {
      EXPECT_EQ(checking.message, "正在检查更新…");
    }
    const Status s = WaitStatus(m, [](const Status& st) { return st.phase != "checking"; });
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.latest_version, c.latest);
    EXPECT_EQ(s.notes, c.notes);
    // This holds for the 503 case as well, because the page from the last good manifest is kept.
    EXPECT_EQ(s.page_url, server_->Url("/download"));
    EXPECT_EQ(s.progress, 0);
  }
  const std::optional<Event> available = diag_.WaitFor("update_available");
  ASSERT_TRUE(available);
  EXPECT_EQ(available->level, "INFO");
  EXPECT_EQ(available->fields, (std::vector<std::pair<std::string, std::string>>{
                                   {"current", "1.0.1"}, {"latest", "1.0.2"}}));
  const std::optional<Event> failed = diag_.WaitFor("update_check_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, "WARN");
  EXPECT_EQ(failed->fields, (std::vector<std::pair<std::string, std::string>>{
                                {"error", "更新服务器返回状态 503"}}));
}

TEST_F(UpdateManagerTest, BackgroundChecksRunOnScheduleAndKeepAnOfferOnFailure) {
  // Short delays, set before Make copies them, let several scheduled checks run within the test.
  first_delay_ = 1ms;
  interval_ = 30ms;
  UpdateManager& m = Make();
  m.StartBackground();
  Status s = WaitStatus(m, PhaseIs("available"));
  EXPECT_EQ(s.phase, "available");
  EXPECT_EQ(s.message, "");
  // A failing background check changes nothing that is shown.
  server_->Set("/latest.json", Route{.status = 500, .body = "x"});
  ASSERT_TRUE(diag_.WaitFor("update_check_failed"));
  // The failure event shows that a failing check has run. One request beyond this count then
  // proves that the failure did not stop the schedule.
  const std::size_t requests = server_->Requests().size();
  ASSERT_TRUE(server_->WaitForRequests(requests + 1, 10s));  // and the schedule goes on
  s = m.Snapshot();
  EXPECT_EQ(s.phase, "available");
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(s.latest_version, "1.0.2");
  // A release that was withdrawn is no longer offered.
  Publish("1.0.1");
  // A background check that finds nothing newer goes back to "idle", where an interactive one
  // would report "up-to-date".
  s = WaitStatus(m, PhaseIs("idle"));
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(s.latest_version, "1.0.1");
  m.Close();
  Result<void> applied = m.Apply();
  ASSERT_FALSE(applied);
}

TEST_F(UpdateManagerTest, InstallDownloadsStagesAppliesAndAsksToQuit) {
  UpdateManager& m = Make();
  m.Check(true);
  ASSERT_EQ(WaitStatus(m, PhaseIs("available")).phase, "available");
  // Success here means that the install was started. Its outcome arrives later through the quit
  // signal or the status.
  ASSERT_TRUE(m.Apply());
  ASSERT_TRUE(m.QuitSignal().wait_for(10s));
  const Status s = m.Snapshot();
  EXPECT_EQ(s.phase, "applying");
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(s.message, "校验通过，正在安装更新并重启…");
  EXPECT_EQ(staged_files_, (std::vector<std::string>{"tovix", "tovix-windows"}));
  // Waiting for the last event before listing the names keeps the exact comparison below from
  // running too early.
  ASSERT_TRUE(diag_.WaitFor("update_applying"));
  EXPECT_EQ(diag_.Names(), (std::vector<std::string>{"update_available", "update_download_started",
                                                     "update_applying"}));
  EXPECT_EQ(diag_.WaitFor("update_applying")->fields,
            (std::vector<std::pair<std::string, std::string>>{{"version", "1.0.2"}}));
  // Busy until the App exits: nothing else starts.
  Result<void> again = m.Apply();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "正在检查或安装更新，请稍候");
  EXPECT_EQ(EncodeJson(s),
            R"({"enabled":true,"phase":"applying","currentVersion":"1.0.1","latestVersion":"1.0.2",)"
            R"("notes":"新功能","pageUrl":")" + server_->Url("/download") +
                R"(","progress":100,"message":"校验通过，正在安装更新并重启…"})");
}

TEST_F(UpdateManagerTest, FailedDownloadCanBeRetriedWithTheSamePackage) {
  UpdateManager& m = Make();
  // The check reads the manifest and not the package, so the update is still offered and the
  // failure shows up in the download.
  server_->Set("/pkg.zip", Route{.status = 404, .body = "no"});
  m.Check(true);
  ASSERT_EQ(WaitStatus(m, PhaseIs("available")).phase, "available");
  ASSERT_TRUE(m.Apply());
  Status s = WaitStatus(m, PhaseIs("error"));
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.message, "下载更新包失败（HTTP 404）");
  EXPECT_EQ(s.progress, 0);
  const std::optional<Event> failed = diag_.WaitFor("update_download_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->fields, (std::vector<std::pair<std::string, std::string>>{
                                {"version", "1.0.2"}, {"error", "下载更新包失败（HTTP 404）"}}));
  // No new check is made before the retry, so the offer has to survive the failed download.
  server_->Set("/pkg.zip", Route{.file = dir_.path + "/good.zip"});
  // The failed task has cleared busy before publishing "error": a retry starts at once.
  ASSERT_TRUE(m.Apply());
  EXPECT_TRUE(m.QuitSignal().wait_for(10s));
}

TEST_F(UpdateManagerTest, FailedApplyShowsTheErrorAndDropsTheStagedCopy) {
  apply_result_ = Error("更新包缺少 tovix");
  UpdateManager& m = Make();
  m.Check(true);
  ASSERT_EQ(WaitStatus(m, PhaseIs("available")).phase, "available");
  ASSERT_TRUE(m.Apply());
  const Status s = WaitStatus(m, PhaseIs("error"));
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.message, "更新包缺少 tovix");
  // The download had finished, so progress stays at 100, whereas a failed download goes back to 0.
  EXPECT_EQ(s.progress, 100);
  const std::optional<Event> failed = diag_.WaitFor("update_apply_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, "ERROR");
  // Proves that the apply step ran. With an empty path the next check would pass without testing
  // the cleanup.
  EXPECT_FALSE(last_stage_.empty());
  EXPECT_FALSE(fs::exists(last_stage_));
  EXPECT_FALSE(m.QuitSignal().closed());
}

TEST_F(UpdateManagerTest, BusyRefusesInstallsDropsChecksAndCloseCancelsTheDownload) {
  // The body is never completed while the server runs, which keeps the download in flight for the
  // steps below.
  server_->Set("/pkg.zip", Route{.body = "partial", .hold = true});
  UpdateManager& m = Make();
  m.Check(true);
  ASSERT_EQ(WaitStatus(m, PhaseIs("available")).phase, "available");
  const std::size_t requests = server_->Requests().size();
  ASSERT_TRUE(m.Apply());
  // The phase is already "downloading" when Apply returns, so no wait is needed here.
  Status s = m.Snapshot();
  EXPECT_EQ(s.phase, "downloading");
  EXPECT_EQ(s.message, "正在下载更新包…");
  ASSERT_TRUE(server_->WaitForRequests(requests + 1, 10s));  // the package request is held
  Result<void> again = m.Apply();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "正在检查或安装更新，请稍候");
  // Taken after the package request has arrived, so the dropped check is the one thing that could
  // raise the version.
  const std::uint64_t version = m.Version();
  m.Check(true);  // dropped silently
  EXPECT_EQ(m.Version(), version);
  EXPECT_EQ(m.Snapshot().phase, "downloading");
  m.Close();  // returns once the download in flight has ended
  EXPECT_FALSE(m.QuitSignal().closed());
  // A download cut short by Close ends as an error and not as a request to quit.
  EXPECT_EQ(m.Snapshot().phase, "error");
}

}  // namespace
}  // namespace tovix::updater
