// korvo run, validate and secrets.
#include "app/commands.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "app/builders.h"
#include "base/fileio.h"
#include "base/format.h"
#include "base/text.h"
#include "runtime/runner.h"
#include "schema/workflow.h"
#include "secrets/store.h"

namespace korvo::app {
namespace {

std::string& launchDir() {
  static std::string dir;
  return dir;
}

std::string argumentPath(const std::string& arg) {
  std::filesystem::path p(arg);
  if (p.is_relative() && !launchDir().empty()) p = std::filesystem::path(launchDir()) / p;
  return p.string();
}

// A context that is cancelled when the process gets SIGINT or SIGTERM, so Ctrl-C stops a run
// between steps (or during a retry wait) and the result is still printed. The signals are
// blocked here and taken by a thread of their own, which may safely cancel.
Context cancelOnSignals() {
  Context ctx = Context().WithCancel();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([ctx, set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) ctx.Cancel(sig == SIGINT ? "interrupted" : "terminated");
  }).detach();
  return ctx;
}

const std::string kRule(56, '=');

void printSummary(const runtime::RunResult& r) {
  std::cout << runtime::WriteRunResult(r, 2) << "\n";
  std::cout << "\n" << kRule << "\n";
  if (r.success) {
    std::cout << base::Sprintf("🎉 WORKFLOW COMPLETED SUCCESSFULLY (%dms)\n", r.duration_ms);
  } else {
    std::cout << base::Sprintf("❌ WORKFLOW FAILED (%dms)\n", r.duration_ms);
  }
  std::cout << kRule << "\n";
  std::cout << base::Sprintf("📋 Workflow ID : %s\n", r.workflow_id);
  std::cout << base::Sprintf("⏱️  Duration    : %d ms\n", r.duration_ms);
  if (!r.repaired.empty()) {
    std::cout << base::Sprintf("🔧 Fixed       : %s\n", base::Join(r.repaired, "; "));
  }
  bool listed = false;
  for (const runtime::TaskResult& t : r.tasks) {
    if (!t.data.starts_with("wrote ")) continue;
    if (!listed) {
      std::cout << "\n📄 Files Created / Written to Disk:\n";
      listed = true;
    }
    std::size_t to = t.data.find(" to ");
    if (to != std::string::npos) {
      std::cout << base::Sprintf("   ➔ %s (%s)\n", t.data.substr(to + 4), t.data.substr(0, to));
    } else {
      std::cout << base::Sprintf("   ➔ %s\n", t.data);
    }
  }
  std::cout << kRule << "\n";
}

}  // namespace

void setLaunchDir(std::string dir) { launchDir() = std::move(dir); }

int cmdRun(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "korvo run: missing workflow file argument\n";
    return 1;
  }
  auto data = base::ReadFile(argumentPath(args[0]));
  if (!data) {
    std::cerr << base::Sprintf("korvo run: %v\n", data.error());
    return 1;
  }
  Context ctx = cancelOnSignals();
  std::unique_ptr<runtime::Runner> runner = buildRunner();
  auto result = runner->RunJSON(ctx, *data);
  if (!result) {
    std::cerr << base::Sprintf("korvo run: %v\n", result.error());
    return 1;
  }
  printSummary(*result);
  std::cout.flush();
  return result->success ? 0 : 1;
}

int cmdValidate(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "korvo validate: missing workflow file argument\n";
    return 1;
  }
  auto data = base::ReadFile(argumentPath(args[0]));
  if (!data) {
    std::cerr << base::Sprintf("korvo validate: %v\n", data.error());
    return 1;
  }
  auto wf = schema::ParseWorkflow(*data);
  if (!wf) {
    std::cerr << base::Sprintf("korvo validate: invalid JSON: %v\n", wf.error());
    return 1;
  }
  if (auto st = wf->Prepare(); !st) {
    std::cerr << base::Sprintf("korvo validate: %v\n", st.error());
    return 1;
  }
  for (const std::string& note : wf->Healed) std::cerr << "repaired: " << note << "\n";
  for (const schema::Task& t : wf->tasks) {
    if (auto st = schema::ValidateActionType(t.action_type); !st) {
      std::cerr << base::Sprintf("korvo validate: task %q: %v\n", t.id, st.error());
      return 1;
    }
  }
  std::cout << base::Sprintf("✓ Workflow %q is valid (%d tasks)\n", wf->workflow_id,
                             wf->tasks.size());
  if (!wf->required_auth.empty()) {
    std::cout << base::Sprintf("  Required credentials: %s\n", base::Join(wf->required_auth, ", "));
  }
  return 0;
}

int cmdSecrets(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "korvo secrets: subcommand required (set|get|list|delete)\n";
    return 1;
  }
  secrets::Store& store = openSecretsStore();
  const std::string& sub = args[0];
  if (sub == "get") {
    if (args.size() < 2) {
      std::cerr << "korvo secrets get: usage: korvo secrets get <name>\n";
      return 1;
    }
    auto v = store.Get(args[1]);
    if (!v) {
      std::cerr << base::Sprintf("korvo secrets get: %v\n", v.error());
      return 1;
    }
    std::cout << *v << "\n";
    return 0;
  }
  if (sub == "set") {
    if (args.size() < 3) {
      std::cerr << "korvo secrets set: usage: korvo secrets set <name> <value>\n";
      return 1;
    }
    if (auto st = store.Set(args[1], args[2]); !st) {
      std::cerr << base::Sprintf("korvo secrets set: %v\n", st.error());
      return 1;
    }
    std::cout << base::Sprintf("✓ Stored credential %q\n", args[1]);
    return 0;
  }
  if (sub == "list") {
    std::vector<std::string> names = store.List();
    if (names.empty()) std::cout << "(no credentials stored)\n";
    for (const std::string& n : names) std::cout << n << "\n";
    return 0;
  }
  if (sub == "delete") {
    if (args.size() < 2) {
      std::cerr << "korvo secrets delete: usage: korvo secrets delete <name>\n";
      return 1;
    }
    if (auto st = store.Delete(args[1]); !st) {
      std::cerr << base::Sprintf("korvo secrets delete: %v\n", st.error());
      return 1;
    }
    std::cout << base::Sprintf("✓ Deleted credential %q\n", args[1]);
    return 0;
  }
  std::cerr << base::Sprintf("korvo secrets: unknown subcommand %q\n", sub);
  return 1;
}

}  // namespace korvo::app
