/*
 * Two LiveFeed implementations sit behind factory functions: one hands the type and value to the
 * hub, the other encodes them into a frame and passes that to the repository. Both keep only a
 * reference to their target.
 */
#include "service/live_feed.hpp"

#include "log/log.hpp"
#include "storage/repo.hpp"
#include "ws/hub.hpp"

namespace evenko::service {

namespace {

class HubFeed : public LiveFeed {
 public:
  explicit HubFeed(ws::Hub& hub) : hub_(hub) {}
  void Publish(const Context&, std::string type, boost::json::value value) override {
    hub_.Broadcast(std::move(type), std::move(value));
  }

 private:
  ws::Hub& hub_;
};

class NotifyFeed : public LiveFeed {
 public:
  explicit NotifyFeed(storage::Repo& repo) : repo_(repo) {}
  void Publish(const Context& ctx, std::string type, boost::json::value value) override {
    // Publish returns nothing, so a failed send ends in the log; type is not moved because the
    // warning still needs it.
    if (auto st = repo_.PublishLive(ctx, kLiveChannel, ws::EncodeMessage(type, value)); !st) {
      log::warn(ctx, "live message not published",
                {{"type", type}, {"error", log::errValue(st.error())}});
    }
  }

 private:
  storage::Repo& repo_;
};

}  // namespace

std::unique_ptr<LiveFeed> NewHubFeed(ws::Hub& hub) { return std::make_unique<HubFeed>(hub); }

std::unique_ptr<LiveFeed> NewNotifyFeed(storage::Repo& repo) {
  return std::make_unique<NotifyFeed>(repo);
}

}  // namespace evenko::service
