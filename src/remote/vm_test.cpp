// The virtual machine list on disk, the emulator's command line, and real processes: a program
// that ends by itself, and (where Debian's qemu is installed) a real QEMU seen through QMP.
#include "remote/vm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/file_read.h"
#include "base/look_path.h"
#include "base/testing/temp_dir.h"
#include "procutil/testing/child_probe.h"

namespace kolu::remote {
namespace {

using namespace std::chrono_literals;

// Polls a condition the manager's waiter changes on its own thread; the waiter has no event
// of its own to wait on.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(VMList, CreateFillsDefaultsRefusesDuplicatesAndWritesAnOwnerOnlyFile) {
  testutil::TempDir dir("kolu-vm");
  auto m = VMManager::NewVMManager(dir.Join("vms"));
  EXPECT_EQ(m->Create(VMSpec{.Name = "  "}).error().Message(), "vm: name is required");
  EXPECT_FALSE(std::filesystem::exists(m->StatePath()));

  auto made = m->Create(VMSpec{.Name = "My VM"});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->ID, "vm-my-vm");
  EXPECT_EQ(made->OS, "linux");
  EXPECT_EQ(made->Arch, "x86_64");
  EXPECT_EQ(made->Backend, "qemu");
  EXPECT_EQ(made->CPUs, 2);
  EXPECT_EQ(made->MemoryMB, 2048);
  EXPECT_EQ(m->Create(VMSpec{.Name = "My VM"}).error().Message(), "vm \"vm-my-vm\" already exists");

  const std::string text = base::ReadRegularFile(m->StatePath(), 1 << 20).value_or("");
  EXPECT_EQ(text,
            "[\n  {\n    \"id\": \"vm-my-vm\",\n    \"name\": \"My VM\",\n    \"os\": \"linux\",\n    \"arch\": "
            "\"x86_64\",\n    \"backend\": \"qemu\",\n    \"cpus\": 2,\n    \"memoryMB\": 2048,\n    \"running\": "
            "false\n  }\n]\n");
  struct stat st {};
  ASSERT_EQ(::stat(m->StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A corrupt list is an empty one, never a crash.
  dir.Write("bad/vms-v1.json", "{\"not\": \"a list\"}");
  EXPECT_TRUE(VMManager::NewVMManager(dir.Join("bad"))->List().empty());
}

TEST(VMArgs, CommandLineAndEscaping) {
  struct Case {
    VMSpec spec;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{.Name = "dev"},
       {"-name", "dev", "-smp", "2", "-m", "2048", "-nographic", "-netdev", "user,id=net0", "-device",
        "virtio-net-pci,netdev=net0"}},
      {{.Name = "dev", .Arch = "arm64", .DiskPath = "d.qcow2", .SSHPort = 2222},
       {"-name", "dev", "-smp", "2", "-m", "2048", "-nographic", "-machine", "virt", "-drive",
        "file=d.qcow2,if=virtio,format=qcow2", "-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:2222-:22", "-device",
        "virtio-net-pci,netdev=net0"}},
      // Commas in values are doubled, so neither a name nor a path can add options; a relative
      // path that reads as a block-layer protocol is made a plain file.
      {{.Name = "x,debug-threads=on",
        .CPUs = 4,
        .MemoryMB = 512,
        .DiskPath = "a,b.qcow2,readonly=on",
        .ISOPath = "json:{}"},
       {"-name", "x,,debug-threads=on", "-smp", "4", "-m", "512", "-nographic", "-drive",
        "file=a,,b.qcow2,,readonly=on,if=virtio,format=qcow2", "-cdrom", "./json:{}", "-netdev", "user,id=net0",
        "-device", "virtio-net-pci,netdev=net0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildQEMUArgs(c.spec), c.want) << c.spec.Name;
  EXPECT_EQ(QEMUBinary("arm64"), "qemu-system-aarch64");
  EXPECT_EQ(QEMUBinary("x86_64"), "qemu-system-x86_64");
  EXPECT_EQ(DefaultSSHUser("windows"), "Administrator");
  EXPECT_EQ(DefaultSSHUser("linux"), "ubuntu");
}

TEST(VMProcesses, MissingEmulatorAndOneThatEndsByItself) {
  testutil::TempDir dir("kolu-vm");
  auto m = VMManager::NewVMManager(dir.Path(), [](std::string_view p) -> Result<std::string> {
    if (p == "qemu-system-aarch64") return Fail("no such program");
    return std::string("/bin/true");
  });
  ASSERT_TRUE(m->Create(VMSpec{.Name = "arm", .Arch = "arm64"}));
  ASSERT_TRUE(m->Create(VMSpec{.Name = "quick"}));
  EXPECT_EQ(m->Start("vm-arm").error().Message(), "vm: qemu-system-aarch64 not installed on PATH");
  EXPECT_EQ(m->Start("vm-none").error().Message(), "vm \"vm-none\" not found");
  EXPECT_TRUE(m->Stop("vm-none"));

  ASSERT_TRUE(m->Start("vm-quick"));
  EXPECT_TRUE(Eventually([&] { return !m->List()[1].Running && m->List()[1].PID == 0; }));
}

TEST(VMProcesses, RealQEMUStartsRunsAndStops) {
  auto qemu = base::LookPath("qemu-system-x86_64");
  auto img = base::LookPath("qemu-img");
  if (!qemu || !img)
    GTEST_SKIP() << "qemu-system-x86_64 or qemu-img is not installed (Debian: qemu-system-x86, qemu-utils)";
  testutil::TempDir dir("kolu-vm");
  const std::string disk = dir.Join("disk,1.qcow2");
  ASSERT_EQ(std::system(("'" + *img + "' create -q -f qcow2 '" + disk + "' 16M").c_str()), 0);
  {
    auto m = VMManager::NewVMManager(dir.Join("vms"));
    ASSERT_TRUE(m->Create(VMSpec{.Name = "tiny", .MemoryMB = 64, .DiskPath = disk}));
    ASSERT_TRUE(m->Start("vm-tiny"));
    const VMSpec running = m->List()[0];
    EXPECT_TRUE(running.Running);
    EXPECT_GT(running.PID, 0);
    std::string status;
    EXPECT_TRUE(Eventually([&] {
      auto s = m->QueryStatus("vm-tiny");
      status = s ? *s : s.error().Message();
      return s && *s == "running";
    })) << status;
    ASSERT_TRUE(m->Stop("vm-tiny"));
    EXPECT_FALSE(m->List()[0].Running);
    EXPECT_TRUE(Eventually([&] { return ::kill(running.PID, 0) != 0; }));
  }
  // After a restart of the program every machine reads as stopped.
  auto again = VMManager::NewVMManager(dir.Join("vms"));
  ASSERT_EQ(again->List().size(), 1u);
  EXPECT_FALSE(again->List()[0].Running);
  EXPECT_TRUE(again->Delete("vm-tiny"));
  EXPECT_TRUE(again->List().empty());
}

}  // namespace
}  // namespace kolu::remote

namespace kolu::remote {
namespace {

// The emulator outlives this program: it starts with none of its secrets and
// none of its descriptors beyond the standard three.
TEST(VMProcesses, TheEmulatorGetsTheCleanedEnvironmentAndOnlyTheStandardStreams) {
  procutil::testing::ChildProbe probe("qemu-system-x86_64");
  testutil::TempDir dir("kolu-vm");
  auto m =
      VMManager::NewVMManager(dir.Path(), [&](std::string_view) -> Result<std::string> { return probe.Program(); });
  ASSERT_TRUE(m->Create(VMSpec{.Name = "probe"}));
  ASSERT_TRUE(m->Start("vm-probe"));
  auto pid = probe.WaitStarted();
  ASSERT_TRUE(pid);
  for (const auto& e : procutil::testing::ChildProbe::Environment(*pid))
    EXPECT_FALSE(e.starts_with(procutil::testing::ChildProbe::kSecretName)) << e;
  EXPECT_FALSE(procutil::testing::ChildProbe::Environment(*pid).empty());
  EXPECT_EQ(procutil::testing::ChildProbe::Descriptors(*pid), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(m->Stop("vm-probe"));
}

}  // namespace
}  // namespace kolu::remote
