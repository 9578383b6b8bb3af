/*
 * Pins the device id to known values, so that a change in hashing or in the choice of source shows
 * up as a changed id. The fixture writes a machine id file into its own temporary folder and
 * supplies a made-up interface list, which makes the results independent of the computer. Only the
 * last test asks the real system, and it therefore checks the form and stability of the id, not
 * its value.
 */
#include "lib/deviceid/deviceid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/machine_id.h"

namespace larimo::deviceid {
namespace {

class DeviceIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/didXXXXXX";
    // mkdtemp replaces the X characters inside tmpl itself, so the path may be copied to dir_ only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    idPath_ = dir_ + "/machine-id";
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so the file has to go first.
    std::remove(idPath_.c_str());
    ::rmdir(dir_.c_str());
  }
  // The id is read during this call, so rewriting the file later does not change a Sources made
  // earlier. The interface list is captured by value and outlives the argument.
  Sources WithMachineId(const std::string& id, std::vector<NetInterface> ifaces = {}) {
    std::ofstream(idPath_, std::ios::trunc) << id;
    return Sources{platform::MachineId(idPath_).value_or(""),
                   [ifaces] { return Result<std::vector<NetInterface>>(ifaces); }};
  }
  // Reading a file that does not exist becomes an empty id through value_or, which sends
  // DeriveDeviceId to the interfaces.
  Sources WithoutMachineId(std::vector<NetInterface> ifaces) {
    return Sources{platform::MachineId(dir_ + "/absent").value_or(""),
                   [ifaces] { return Result<std::vector<NetInterface>>(ifaces); }};
  }
  std::string dir_, idPath_;
};

// The explicit length is needed because the address contains zero bytes, at which a plain C string
// would end.
const std::string kEth0("\x02\xfc\x00\x00\x00\x01", 6);
const std::string kIfb0("\x32\x56\xf1\x21\x5f\x12", 6);

// Some ids are written with a trailing newline, as in a real id file; the expected values hold
// only if it is dropped before hashing.
TEST_F(DeviceIdTest, MachineIdVectors) {
  // FNV-1a of "foo" + "bar" + "386" and of a real machine id + "winclient" + "386".
  EXPECT_EQ(DeriveDeviceId("bar", true, WithMachineId("foo\n")).value(), "19A42D37");
  EXPECT_EQ(DeriveDeviceId("winclient", true, WithMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4\n"))
                .value(),
            "6CAB9BD1");
  EXPECT_EQ(Fnv1a32({"foo", "bar"}), 0xBF9CF968u);
  // With no input the hash is its starting value, 2166136261, which is 0x811C9DC5.
  EXPECT_EQ(Fnv1a32({}), 0x811C9DC5u);
  // A different label gives a different id; the same inputs always the same one.
  auto s = WithMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_NE(DeriveDeviceId("winclient", true, s).value(),
            DeriveDeviceId("macclient", true, s).value());
  EXPECT_EQ(DeriveDeviceId("winclient", true, s).value(),
            DeriveDeviceId("winclient", true, s).value());
}

TEST_F(DeviceIdTest, FallsBackToTheFirstHardwareAddress) {
  // "lo" is skipped by name and tun0 is rejected for its empty address, so eth0 decides although
  // it is third.
  std::vector<NetInterface> ifaces = {
      {"lo", std::string(6, '\0')}, {"tun0", ""}, {"eth0", kEth0}, {"ifb0", kIfb0}};
  EXPECT_EQ(DeriveDeviceId("winclient", true, WithoutMachineId(ifaces)).value(), "88B3E728");
  // With the machine id switched off, the interfaces decide even when the file exists.
  EXPECT_EQ(DeriveDeviceId("winclient", false, WithMachineId("foo", ifaces)).value(), "88B3E728");
  // Index 2 is eth0; with it gone ifb0 becomes the first usable interface and the id changes.
  ifaces.erase(ifaces.begin() + 2);
  EXPECT_EQ(DeriveDeviceId("winclient", true, WithoutMachineId(ifaces)).value(), "E39E5722");
}

TEST(HardwareSource, Table) {
  // Rows with an empty `want` must fail with exactly the given message; in the others `error` is
  // not looked at.
  struct {
    const char* name;
    std::vector<NetInterface> ifaces;
    std::string want;  // empty: fails
    std::string error;
  } cases[] = {
      {"nothing", {}, "", "no network interface"},
      {"loopback only", {{"lo", std::string(6, '\0')}}, "", "no network interface"},
      {"tunnel then ethernet", {{"tun0", ""}, {"eth0", kEth0}}, kEth0, ""},
      {"empty name", {{"", kEth0}}, "", "error input"},
      {"odd length", {{"x0", "\x01\x02\x03"}}, "", "address 01:02:03: invalid MAC address"},
      {"eui-64", {{"x0", std::string(8, '\x07')}}, std::string(8, '\x07'), ""},
      {"infiniband", {{"ib0", std::string(20, '\x09')}}, std::string(20, '\x09'), ""},
      {"last error wins", {{"", kEth0}, {"tun0", ""}}, "", "address : invalid MAC address"},
  };
  for (const auto& c : cases) {
    auto got = HardwareSource(c.ifaces);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST_F(DeviceIdTest, NoSourceEndsTheProcess) {
  // tun0 comes last and has no address bytes, so its message has nothing between "address " and
  // the colon.
  auto sources = WithoutMachineId({{"lo", std::string(6, '\0')}, {"tun0", ""}});
  EXPECT_FALSE(DeriveDeviceId("winclient", true, sources).ok());
  // The call runs in a child process, so its exit does not end the test run; the text is matched
  // against what the child wrote to stderr.
  EXPECT_EXIT(GetDeviceId("winclient", true, sources), ::testing::ExitedWithCode(1),
              "cannot generate routerId:address : invalid MAC address");
}

TEST(DeviceIdSystem, ThisMachine) {
  // Whatever this machine offers, the id is stable and eight upper-case hex digits.
  auto ifaces = SystemInterfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().message();
  for (bool useMachineId : {true, false}) {
    Sources sources{platform::MachineId().value_or("")};
    auto id = DeriveDeviceId("winclient", useMachineId, sources);
    // A machine may have no usable hardware address, as in a container with only "lo"; only the
    // round without the machine id is skipped for that.
    if (!useMachineId && !HardwareSource(*ifaces).ok()) continue;
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_EQ(id->size(), 8u);
    EXPECT_EQ(id->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *id;
    EXPECT_EQ(GetDeviceId("winclient", useMachineId, sources), *id);
  }
}

}  // namespace
}  // namespace larimo::deviceid
