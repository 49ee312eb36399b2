// Live messages for the screens of every replica: PostgreSQL's NOTIFY.

#include <string>

#include "storage/db.hpp"
#include "storage/repo.hpp"

namespace evenko::storage {

Status Repo::PublishLive(const Context& ctx, std::string_view channel, const std::string& payload) {
  if (!db().dialect().isPostgres()) return failMsg("live messages: PostgreSQL only");
  auto sent = db().exec(ctx, "SELECT pg_notify(?, ?)", {std::string(channel), payload});
  if (!sent) return fail(wrap(sent.error(), "notify"));
  return {};
}

}  // namespace evenko::storage
