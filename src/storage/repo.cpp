// The repository's own transactions: a Repo bound to one open transaction.

#include "storage/repo.hpp"

#include "storage/db.hpp"

namespace evenko::storage {

Status Repo::InTx(const Context& ctx, const std::function<Status(Repo&)>& fn) {
  return inTx(ctx, db_, [&](Tx& tx) -> Status {
    auto joined = joinedDb(tx);
    Repo inside(*joined);
    return fn(inside);
  });
}

}  // namespace evenko::storage
