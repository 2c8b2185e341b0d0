// A session bus of the test's own: first without any Secret Service, then
// with a keyring daemon whose default keyring the test locks. Neither may
// hang or prompt; both are reported with the library's reason.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>

#include "auth/auth_state.h"
#include "auth/auth_test_support.h"
#include "auth/fake_login_service.h"
#include "auth/logout.h"
#include "auth/persisted_session.h"
#include "platform/child_process.h"
#include "platform/secret_store.h"

namespace yelt {
namespace {

using testing::ScopedEnv;

// A bus with no service files, so nothing is started on demand.
std::string bus_config(const std::filesystem::path& dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:dir=" +
         dir.string() +
         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
         "</policy></busconfig>\n";
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default keyring");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(locked, 1) << (error ? error->message : "");
}

// gnome-keyring-daemon in the foreground on the current bus; the password,
// when given, goes to its standard input as --unlock wants it.
ChildProcess start_keyring_daemon(const std::optional<std::string>& password) {
  SpawnOptions options;
  options.program = "sh";
  const std::string daemon = "exec gnome-keyring-daemon --foreground --unlock --components=secrets";
  options.args = {"-c", password ? "printf '%s' '" + *password + "' | " + daemon : daemon + " </dev/null"};
  options.own_process_group = true;
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child.ok()) << child.error();
  SpawnOptions wait_options;
  wait_options.program = "gdbus";
  wait_options.args = {"wait", "--session", "--timeout", "20", "org.freedesktop.secrets"};
  auto waited = run_and_capture(wait_options, std::chrono::seconds(30));
  EXPECT_TRUE(waited.ok() && waited->status.success());
  return std::move(*child);
}

TEST(KeyringStates, MissingServiceAndLockedKeyringAreUnavailable) {
  testing::TempDir dir;
  testing::write_file(dir / "bus.conf", bus_config(dir.path()));
  SpawnOptions bus_options;
  bus_options.program = "dbus-daemon";
  bus_options.args = {"--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address"};
  bus_options.stdout_mode = ChildOutput::kCapture;
  auto bus = ChildProcess::spawn(bus_options);
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string address = read_line(bus->stdout_pipe());
  ASSERT_FALSE(address.empty());
  ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", address);

  // A bus without the service.
  auto missing = SecretEntry::open(kCredentialService, kCredentialUser);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("org.freedesktop.secrets"), std::string::npos) << missing.error();
  EXPECT_FALSE(load_persisted_session().has_value());

  // A keyring daemon of the test's own, with a fresh home.
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
  std::filesystem::create_directories(dir / "runtime");
  // Started without a password, the daemon has no keyring at all.
  auto bare = start_keyring_daemon(std::nullopt);
  auto no_keyring = SecretEntry::open(kCredentialService, kCredentialUser);
  ASSERT_FALSE(no_keyring.ok());
  EXPECT_EQ(no_keyring.error(), "the secret service has no default keyring");
  EXPECT_EQ(delete_persisted_session().error(), "create system credential entry: the secret service has no default keyring");
  bare.kill();
  bare.wait();

  // With a password it creates and unlocks the login keyring.
  testing::write_file(dir / "home" / ".keep", "");
  auto keyring = start_keyring_daemon(std::string("throw-away"));
  ASSERT_TRUE(testing::eventually([] { return SecretEntry::open(kCredentialService, kCredentialUser).ok(); }));
  auto saved = save_persisted_session({"s", 5, std::string("rt-x"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_TRUE(load_persisted_session().has_value());

  lock_default_keyring();
  auto locked = SecretEntry::open(kCredentialService, kCredentialUser);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error(), "the default keyring is locked");
  EXPECT_FALSE(load_persisted_session().has_value());
  EXPECT_EQ(save_persisted_session({"s", 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt}).error(),
            "create system credential entry: the default keyring is locked");

  testing::FakeLoginService service;
  auto state = std::make_shared<AuthState>(service.base_url());
  **state->subject_id.lock() = "s";
  auto out = logout_session(*state);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "AUTH_CREDENTIAL_STORE_UNAVAILABLE: create system credential entry: the default keyring is locked");
  EXPECT_FALSE((**state->subject_id.lock()).has_value());

  // Our bus goes away with this test: the process must not exit with it.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (connection) {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    g_object_unref(connection);
  }
  keyring.kill();
  keyring.wait();
  bus->kill();
  bus->wait();
}

}  // namespace
}  // namespace yelt
