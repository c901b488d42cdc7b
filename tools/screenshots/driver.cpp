// Drives the App's main window, with real devices in temporary data directories, through
// the states worth looking at and saves a picture for each: idle, access on with a pairing
// code, a partner's command waiting for approval (the partner is a second device on
// loopback), the partner connected, its terminal with output, a running command in its
// live window and its history. Run under an X server (see screenshots.sh).
//
// Usage: window_screenshots OUTPUT_DIR
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "desktop/device_fixture.h"
#include "e2e/e2e_fixture.h"
#include "main_window.h"

namespace {

using namespace tovix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lets queued work and painting run for `span`.
void Settle(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// The whole screen, or only `window` when given.
bool Shoot(const fs::path& out, const char* name, QWidget* window = nullptr) {
  const fs::path file = out / name;
  const WId id = window != nullptr ? window->winId() : 0;
  const bool saved = QGuiApplication::primaryScreen()->grabWindow(id).save(QString::fromStdString(file.string()));
  std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "wrote" : "cannot write", file.c_str());
  return saved;
}

// Full access on the host, the partner connected from its own window: the partner's main
// window, its terminal after a command, and its history with that record.
bool Partner(const fs::path& out, desktop::Device& host, desktop::Device& peer, const window::Env& env) {
  if (!host.Allow(false) || !host.SetPermission("all", "") || !host.Allow(true)) return false;
  desktop::State s;
  if (!desktop::testing::WaitState(host, [](const desktop::State& state) {
        return state.incoming.phase == "available" && !state.incoming.code.empty();
      }, &s)) {
    return false;
  }
  window::MainWindow partner(peer, window::WindowOptions{.env = env});
  partner.move(0, 0);
  partner.show();
  partner.Start();
  if (!peer.HandlePartnerAction("connect", "", "", s.id, s.incoming.code, s.incoming.address)) return false;
  if (!desktop::testing::WaitState(peer, [](const desktop::State& state) {
        return state.outgoing.phase == "connected";
      })) {
    std::fprintf(stderr, "the partner did not connect again\n");
    return false;
  }
  Settle(600ms);
  bool ok = Shoot(out, "connected.png", &partner);

  partner.OpenLive();
  QWidget* live = partner.LiveWindow()->Form();
  live->move(0, 0);
  auto* input = live->findChild<QLineEdit*>(QStringLiteral("terminalInput"));
  input->setText(QStringLiteral("uname -s; printf 'line %s\\n' 1 2 3; ls /usr | head -5"));
  emit input->returnPressed();
  auto* output = live->findChild<QPlainTextEdit*>(QStringLiteral("terminalOutput"));
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!output->toPlainText().contains(QStringLiteral("line 3")) && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  input->setText(QStringLiteral("echo next"));
  Settle(600ms);
  ok = Shoot(out, "terminal.png", live) && ok;

  // A command that is still running, on the live window's "任务" tab.
  input->setText(QStringLiteral("for i in 1 2 3; do echo step $i; sleep 1; done"));
  emit input->returnPressed();
  auto* tabs = live->findChild<QTabWidget*>(QStringLiteral("liveTabs"));
  tabs->setCurrentIndex(1);
  Settle(1500ms);
  ok = Shoot(out, "live-tasks.png", live) && ok;
  tabs->setCurrentIndex(0);
  Settle(2500ms);

  partner.OpenHistory(false);
  QWidget* history = partner.HistoryWindow()->Form();
  history->move(0, 0);
  Settle(600ms);
  ok = Shoot(out, "history.png", history) && ok;
  live->hide();
  history->hide();
  partner.StopTimer();
  peer.DisconnectPeer();
  return ok;
}

int Drive(const fs::path& out, const fs::path& work) {
  auto host = desktop::testing::OpenDevice(work / "host");
  auto peer = desktop::testing::OpenDevice(work / "peer", desktop::testing::PeerOptions());
  if (!host || !peer) {
    std::fprintf(stderr, "cannot open the devices\n");
    return 1;
  }
  QStringList alerts;
  window::Env env{.palette = window::MakePalette(window::HighContrast()),
                  .alert = [&](QWidget*, const QString&, const QString& text) { alerts << text; },
                  .command_path = ""};
  window::MainWindow main(**host, window::WindowOptions{.env = env});
  main.move(0, 0);
  main.show();
  main.Start();
  Settle(600ms);
  bool ok = Shoot(out, "idle.png");

  if (!(*host)->SetPermission("approval", "")) return 1;
  main.findChild<QCheckBox*>(QStringLiteral("allow"))->click();
  desktop::State s;
  if (!desktop::testing::WaitState(**host, [](const desktop::State& state) {
        return state.incoming.phase == "available" && !state.incoming.code.empty();
      }, &s)) {
    std::fprintf(stderr, "no pairing code: %s\n", s.incoming.detail.c_str());
    return 1;
  }
  Settle(600ms);
  ok = Shoot(out, "incoming.png") && ok;

  if (!(*peer)->HandlePartnerAction("connect", "", "", s.id, s.incoming.code, s.incoming.address)) return 1;
  if (!desktop::testing::WaitState(**peer, [](const desktop::State& state) {
        return state.outgoing.phase == "connected";
      })) {
    std::fprintf(stderr, "the partner did not connect\n");
    return 1;
  }
  e2e::testing::FrameCollector collected;
  std::atomic<bool> done{false};
  std::jthread job([&] {
    (void)(*peer)->Peer().RunTarget(
        Background(), std::nullopt, collected,
        protocol::Job{.kind = "run", .text = "git status --short\nls -la ~/projects", .timeout = 30});
    done = true;
  });
  // The window opens the dialog by itself; picture it from inside its modal loop, then deny.
  bool shot = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible()) return;
    poll.stop();
    Settle(600ms);
    shot = Shoot(out, "approval.png");
    dialog->findChild<QPushButton*>(QStringLiteral("no"))->click();
  });
  poll.start(20);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (!shot) std::fprintf(stderr, "no approval dialog appeared\n");
  ok = ok && shot && done;
  (*peer)->DisconnectPeer();
  Settle(300ms);
  ok = Shoot(out, "after.png") && ok;
  ok = Partner(out, **host, **peer, env) && ok;
  main.StopTimer();
  (*peer)->Close();
  (*host)->Close();
  for (const QString& alert : alerts) std::fprintf(stderr, "alert: %s\n", alert.toUtf8().constData());
  return ok && alerts.isEmpty() ? 0 : 1;
}

}  // namespace

// fontconfig's font cache and libdbus's connection data (used by the X11 platform) live
// until the process ends; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_screenshots OUTPUT_DIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const fs::path work = fs::temp_directory_path() / ("tovix-shots-" + std::to_string(::getpid()));
  int code = 1;
  {
    QApplication app(argc, argv);
    code = Drive(out, work);
  }
  fs::remove_all(work);
  return code;
}
