/*
 * Converts the signed-in session to and from a compact JSON record kept in one keyring entry,
 * named by the fixed service and user constants. The writer emits every key; the reader checks the
 * record strictly and fails with a message naming the field. load, save and delete each open the
 * same entry afresh; load turns every failure into no session, while save and delete report theirs
 * with a prefix.
 */
#include "auth/persisted_session.h"

#include <limits>

#include "common/json_io.h"
#include "common/utf8.h"
#include "platform/secret_store.h"

namespace yelt {
namespace {

// An absent value is written as null, so the reader sees every key and treats null like a missing
// key.
ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

Result<std::optional<std::string>> read_optional_text(const json& record, const char* key) {
  const auto it = record.find(key);
  // A missing key and a null both give no value; any other non-string type fails the record.
  if (it == record.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("invalid type: ") + json_type_name(*it) + " for `" + key + "`");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string serialize_persisted_session(const PersistedAuthSession& session) {
  // Ordered JSON keeps the insertion order below in the text.
  ordered_json record = ordered_json::object();
  record["subject_id"] = session.subject_id;
  record["expires_at"] = session.expires_at;
  record["refresh_token"] = optional_text(session.refresh_token);
  record["username"] = optional_text(session.username);
  record["display_name"] = optional_text(session.display_name);
  record["email"] = optional_text(session.email);
  return to_json_text(record);
}

Result<PersistedAuthSession> parse_persisted_session(std::string_view text) {
  // Only the record's own keys must be unique; values of unknown keys are skipped whatever they hold.
  auto parsed = parse_json(text, RepeatedKeys::kRefuseAtRoot);
  if (!parsed) return fail("session record is not readable: " + parsed.error());
  const json record = std::move(*parsed);
  // An array or scalar at the root is refused even though it parsed.
  if (!record.is_object()) return fail("session record is not an object");

  PersistedAuthSession session;
  const auto subject = record.find("subject_id");
  if (subject == record.end()) return fail("missing field `subject_id`");
  if (!subject->is_string()) return fail("invalid type: " + json_type_name(*subject) + " for `subject_id`");
  session.subject_id = subject->get<std::string>();

  const auto expires = record.find("expires_at");
  if (expires == record.end()) return fail("missing field `expires_at`");
  // Integers that fit int64 pass, negative ones too; 9223372036854775808 parses as unsigned above
  // the int64 maximum and is refused, and a fraction such as 1.5 fails as a wrong type.
  if (expires->is_number_unsigned()) {
    if (expires->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail("`expires_at` out of range");
    }
  } else if (!expires->is_number_integer()) {
    return fail("invalid type: " + json_type_name(*expires) + " for `expires_at`");
  }
  session.expires_at = expires->get<int64_t>();

  YELT_TRY(session.refresh_token, read_optional_text(record, "refresh_token"));
  YELT_TRY(session.username, read_optional_text(record, "username"));
  YELT_TRY(session.display_name, read_optional_text(record, "display_name"));
  YELT_TRY(session.email, read_optional_text(record, "email"));
  return session;
}

std::optional<PersistedAuthSession> load_persisted_session() {
  auto entry = SecretEntry::open(kCredentialService, kCredentialUser);
  if (!entry) return std::nullopt;
  auto secret = entry->read();
  // A failed read, an empty entry and text that is not UTF-8 all count as no stored session, as
  // does a record the parser refuses.
  if (!secret || !secret->has_value() || !is_valid_utf8(**secret)) return std::nullopt;
  auto session = parse_persisted_session(**secret);
  if (!session) return std::nullopt;
  return std::move(*session);
}

Status save_persisted_session(const PersistedAuthSession& session) {
  auto entry = SecretEntry::open(kCredentialService, kCredentialUser);
  if (!entry) return fail("create system credential entry: " + entry.error());
  auto written = entry->write(serialize_persisted_session(session));
  if (!written) return fail("save system credential: " + written.error());
  return {};
}

Status delete_persisted_session() {
  auto entry = SecretEntry::open(kCredentialService, kCredentialUser);
  if (!entry) return fail("create system credential entry: " + entry.error());
  auto removed = entry->remove();
  if (!removed) return fail("delete system credential: " + removed.error());
  return {};
}

}  // namespace yelt
