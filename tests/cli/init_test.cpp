// The init command of the built executable: the key and the default
// security policy of a project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cli_fixture.h"

namespace {

using cli_test::file_exists;
using cli_test::read_file;
using cli_test::Result;
using cli_test::run_quivane;
using cli_test::TempDir;
using cli_test::write_file;

// Returns the permission bits including setuid, setgid and sticky; the mask drops the file type,
// so a regular file with st_mode 0100600 gives 0600. A failed stat gives 0, so a missing file also
// fails the comparisons with 0700 and 0600 below.
unsigned mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
}

TEST(Init, WritesTheKeyAndPolicyOnceAndAgainWithForce) {
  TempDir d;
  const std::string key = d.file("qvdata/security/private_key"), policy = d.file("qvdata/security/user_policy.json"),
                    password = d.file("qvdata/security/password");
  Result r = run_quivane(d.path(), {"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(d.file("qvdata/security")), 0700u);
  // The match is exact, so a single group or other bit, such as 0640, fails here.
  for (const std::string &f : {key, policy, password}) EXPECT_EQ(mode_of(f), 0600u) << f;
  const std::string pass = read_file(password);
  // This must hold before the searches below: find with an empty string returns 0 rather than
  // npos, so an empty password would look like a leaked one.
  ASSERT_EQ(pass.size(), 16u);
  // Where the password is, never the password.
  EXPECT_NE(r.out.find("qvdata/security/password"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(pass), std::string::npos);
  EXPECT_EQ(r.err.find(pass), std::string::npos);
  const std::string text = read_file(policy);
  EXPECT_NE(text.find("\"name\":\"root\""), std::string::npos);
  EXPECT_EQ(text.find(pass), std::string::npos);

  // Again: nothing changes.
  const std::string k1 = read_file(key);
  // Without --force an existing set wins over --root_pass: the run still exits 0, and the key,
  // policy and password file must keep their exact contents.
  r = run_quivane(d.path(), {"init", "--root_pass=other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(key), k1);
  EXPECT_EQ(read_file(policy), text);
  EXPECT_EQ(read_file(password), pass);

  // With force: a new key and policy; a given password is in no file.
  r = run_quivane(d.path(), {"init", "--force", "--root_pass=other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(key), k1);
  EXPECT_NE(read_file(policy), text);
  // The first init left its generated password here, so the forced run has to remove that file,
  // not merely skip writing a new one.
  EXPECT_FALSE(file_exists(password));
  EXPECT_EQ(r.out.find("other"), std::string::npos);
}

// An empty root password, as an environment variable set to nothing gives
// it, is refused before anything is written, also with --force.
TEST(Init, RefusesAnEmptyRootPassword) {
  TempDir d;
  Result r = run_quivane(d.path(), {"init"}, {"QUIVANE_ROOT_PASS="});
  EXPECT_EQ(r.status, 20);
  EXPECT_NE(r.err.find("root password"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(d.file("qvdata/security/private_key")));
  EXPECT_FALSE(file_exists(d.file("qvdata/security/user_policy.json")));

  // A complete set has to exist first, so that the refused --force run can be shown to leave both
  // files as they were.
  ASSERT_EQ(run_quivane(d.path(), {"init", "--root_pass=secret"}).status, 0);
  const std::string key = read_file(d.file("qvdata/security/private_key"));
  const std::string policy = read_file(d.file("qvdata/security/user_policy.json"));
  r = run_quivane(d.path(), {"init", "--force"}, {"QUIVANE_ROOT_PASS="});
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(read_file(d.file("qvdata/security/private_key")), key);
  EXPECT_EQ(read_file(d.file("qvdata/security/user_policy.json")), policy);
  // A password of blanks is a password.
  EXPECT_EQ(run_quivane(d.path(), {"init", "--force"}, {"QUIVANE_ROOT_PASS= "}).status, 0);
}

// With the key gone but the policy still there, a plain init exits 20, neither recreating the key
// nor touching the policy; --force then replaces the set.
TEST(Init, RefusesToCompleteAPartialSet) {
  TempDir d;
  ASSERT_EQ(run_quivane(d.path(), {"init"}).status, 0);
  const std::string policy = d.file("qvdata/security/user_policy.json");
  const std::string text = read_file(policy);
  ASSERT_EQ(unlink(d.file("qvdata/security/private_key").c_str()), 0);
  Result r = run_quivane(d.path(), {"init"});
  EXPECT_EQ(r.status, 20);
  EXPECT_NE(r.err.find("qvdata/security"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(policy), text);
  EXPECT_FALSE(file_exists(d.file("qvdata/security/private_key")));
  EXPECT_EQ(run_quivane(d.path(), {"init", "--force"}).status, 0);
  EXPECT_TRUE(file_exists(d.file("qvdata/security/private_key")));
}

TEST(Init, UnwritableDataDirectory) {
  TempDir d;
  // A regular file where the directory belongs makes the system report ENOTDIR, whose text the
  // message must carry along with the path.
  write_file(d.file("qvdata"), "not a directory");
  Result r = run_quivane(d.path(), {"init"});
  EXPECT_EQ(r.status, 20);
  EXPECT_NE(r.err.find("qvdata"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
  write_file(d.file("qvdata"), "");
  ASSERT_EQ(unlink(d.file("qvdata").c_str()), 0);
  // Now qvdata is a real directory and the obstacle moves one level down, so the error has to name
  // qvdata/security.
  ASSERT_EQ(mkdir(d.file("qvdata").c_str(), 0755), 0);
  write_file(d.file("qvdata/security"), "");
  r = run_quivane(d.path(), {"init"});
  EXPECT_EQ(r.status, 20);
  EXPECT_NE(r.err.find("qvdata/security"), std::string::npos) << r.err;
}

TEST(Init, TakesOnlyItsOwnOptions) {
  TempDir d;
  Result r = run_quivane(d.path(), {"init", "--port=9000"});
  // A rejected option exits 1, unlike the 20 of an init that fails at its work, and it is rejected
  // before qvdata is created.
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(file_exists(d.file("qvdata")));
}

}  // namespace
