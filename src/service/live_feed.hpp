#pragma once
// Live messages to the screens (draw screen, draw control page, car-show results): the one
// way services tell them that something happened ("new_draw", "new_winner", "car_winner").
//
// Where a message goes depends on the instance:
// - offline (one process): straight into the process's WebSocket hub;
// - online (replicas over one PostgreSQL): NOTIFY on the channel kLiveChannel, carrying
//   the frame the screens receive ({"type":...,"value":...}, encoded once here). Every
//   replica, this one included, LISTENs on that channel and hands the text to its own hub
//   (storage/pg_listener), so each message reaches every screen once, whichever replica
//   it is connected to. Sent through a repository bound to a transaction, the message
//   leaves only when the transaction commits.
//
// Publishing never fails the caller: a message that cannot be sent (database down, payload
// over PostgreSQL's 8000 bytes) is logged as the warning "live message not published"
// and dropped. Thread-safe.

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"

namespace evenko::ws {
class Hub;
}
namespace evenko::storage {
class Repo;
}

namespace evenko::service {

// The PostgreSQL channel of the live messages.
inline constexpr std::string_view kLiveChannel = "evenko_live";

class LiveFeed {
 public:
  virtual ~LiveFeed() = default;
  virtual void Publish(const Context& ctx, std::string type, boost::json::value value) = 0;
};

// Delivers to the process's own hub (offline instances). The hub must outlive the feed.
std::unique_ptr<LiveFeed> NewHubFeed(ws::Hub& hub);

// Publishes with NOTIFY through the repository (online instances); the repository must
// outlive the feed.
std::unique_ptr<LiveFeed> NewNotifyFeed(storage::Repo& repo);

}  // namespace evenko::service
