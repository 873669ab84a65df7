/*
 * Tests the command policy. hard_block_reason maps one command segment to a fixed refusal text or
 * none. parse_command splits a segment into a lowercased name, arguments and a set of flag
 * letters. docker_host_sources pulls host paths from volume and mount options, and
 * is_sensitive_host_path decides whether such a path lands in a protected area. The rows show
 * matching is case-insensitive yet strict about targets and values.
 */
#include <gtest/gtest.h>

#include "policy/blocks.hpp"

namespace kelo::policy {
namespace {

constexpr const char* kRoot = "Blocked: Recursive deletion of root filesystem";
constexpr const char* kDisk = "Blocked: Disk overwrite";
constexpr const char* kChmod = "Blocked: Recursive permission change on root";
constexpr const char* kChown = "Blocked: Recursive ownership change on root";
constexpr const char* kMkfs = "Blocked: Filesystem formatting";
constexpr const char* kDocker = "Blocked: Docker privilege escalation (container escape to host root)";
constexpr const char* kNsenter = "Blocked: nsenter into PID 1 (host namespace escape)";

TEST(HardBlock, Table) {
  struct Row {
    const char* segment;
    const char* reason;  // nullptr: none
  };
  const Row rows[] = {
      {"rm -rf /", kRoot},
      {"rm -r -f /*", kRoot},
      {"RM -Rf /", kRoot},
      {"rm --recursive --force /", kRoot},
      {"rm -rf --no-preserve-root /", kRoot},
      {"rm -f /", nullptr},
      {"rm -rf /tmp", nullptr},
      {"rm -rf //", nullptr},
      {"sudo rm -rf /", nullptr},
      {"dd if=/dev/zero of=/dev/sda bs=1M", kDisk},
      {"dd of=/dev/sdb if=/dev/random", kDisk},
      {"dd if=/dev/urandom of=/dev/sda", nullptr},
      {"dd if=/dev/zero of=/tmp/x", nullptr},
      {"echo x > /dev/sda1", kDisk},
      {"echo x >/dev/sda", nullptr},
      {"chmod -R 777 /", kChmod},
      {"chmod --recursive 777 /", kChmod},
      {"chmod -R 755 /", nullptr},
      {"chmod 777 /", nullptr},
      {"chown -R root:root /", kChown},
      {"chown --recursive user /", kChown},
      {"chown root /", nullptr},
      {"mkfs.ext4 /dev/sdb1", kMkfs},
      {"mkfs -t ext4 /dev/sdb1", nullptr},
      {"docker run --privileged alpine", kDocker},
      {"docker run -v /:/host alpine", kDocker},
      {"docker run -v '/etc:/x' alpine", kDocker},
      {"docker run --volume=/proc/1:/p alpine", kDocker},
      {"docker run --mount type=bind,source=/var/run/docker.sock,target=/s alpine", kDocker},
      {"docker run --mount=type=bind,src=/boot,dst=/b alpine", kDocker},
      {"DOCKER RUN -V /ETC/SSL:/X ALPINE", kDocker},
      {"echo docker --privileged", kDocker},
      {"docker run --cap-add SYS_ADMIN alpine", kDocker},
      {"docker run -v /home/me:/data alpine", nullptr},
      {"docker run -v data:/data alpine", nullptr},
      {"docker run -v /etcetera:/x alpine", nullptr},
      {"docker run -v \xC3\xA9t\xC3\xA9:/x alpine", nullptr},
      {"docker run -v", nullptr},
      {"nsenter -t 1 -m -p sh", kNsenter},
      {"nsenter -t 10", kNsenter},
      {"nsenter --target 1", nullptr},
      {"mkfs.ext4 /dev/sda > /dev/sda", kMkfs},
      {":(){:|:&};:", "Blocked: Fork bomb"},
      // KELVIN SIGN lowers to k; LATIN CAPITAL I WITH DOT does not lower to a plain i.
      {"DOC\xE2\x84\xAA" "ER --privileged", kDocker},
      {"docker --pr\xC4\xB0vileged", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    const auto got = hard_block_reason(row.segment);
    if (row.reason == nullptr) {
      EXPECT_FALSE(got.has_value()) << row.segment << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), row.reason) << row.segment;
    }
  }
}

TEST(ParseCommand, WordsFlagsAndLongOptions) {
  // The name and arguments are lowercased, "-" and "--" stay arguments, and a cluster such as -Xy
  // adds x and y. For rm the long options --recursive and --force become r and f.
  const auto rm = parse_command("RM\t--Recursive  --FORCE -Xy - -- /Tmp");
  EXPECT_EQ(rm.name, "rm");
  EXPECT_EQ(rm.args, (std::vector<std::string>{"-", "--", "/tmp"}));
  EXPECT_EQ(rm.flags, (std::set<char32_t>{U'r', U'f', U'x', U'y'}));

  const auto chown = parse_command("chown --recursive -R a /");
  // For chown, -R keeps its capital letter and --recursive adds a separate lowercase r.
  EXPECT_EQ(chown.flags, (std::set<char32_t>{U'R', U'r'}));
  // Long options of other commands are plain arguments.
  const auto ls = parse_command("ls --recursive");
  EXPECT_TRUE(ls.flags.empty());
  EXPECT_EQ(ls.args, std::vector<std::string>{"--recursive"});
  // Unicode white space separates words; no words gives an empty command.
  EXPECT_EQ(parse_command("eval\xC2\xA0x").name, "eval");
  // Unicode white space splits words like ASCII spaces, and a segment with no words gives an empty
  // name.
  EXPECT_EQ(parse_command(" \xE3\x80\x80 ").name, "");
}

TEST(DockerHostSources, OptionsInOrder) {
  // Sources from -v and --volume come first in their order, then --mount sources. "-v x"
  // contributes nothing.
  EXPECT_EQ(docker_host_sources("docker run --mount source=/a,target=/b -v /c:/d --volume=/e:/f -v x"),
            (std::vector<std::string>{"/c", "/e", "/a"}));
  // An empty src= is skipped in favour of the later source=, and an empty host part in "-v :/x" is
  // dropped.
  EXPECT_EQ(docker_host_sources("docker run --mount src=,source=/s -v :/x"), (std::vector<std::string>{"/s"}));
}

TEST(SensitiveHostPath, Table) {
  struct Row {
    const char* path;
    bool sensitive;
  };
  // Surrounding spaces and quotes are stripped before matching. A protected prefix must end at a
  // path boundary, so /etcetera is not sensitive, and relative or empty paths never are.
  const Row rows[] = {{"/", true},          {" '\"/etc\"' ", true}, {"/etc/ssl", true},
                      {"/run/docker.sock", true}, {"/var/run/docker.sock/x", true},
                      {"/etcetera", false}, {"/home", false},       {"''", false},
                      {"", false},          {"etc", false}};
  for (const auto& row : rows) EXPECT_EQ(is_sensitive_host_path(row.path), row.sensitive) << row.path;
}

}  // namespace
}  // namespace kelo::policy
