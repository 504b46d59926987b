/*
 * Runs a route's request on the shared URL session. The caller's processor turns the raw outcome
 * into a Delivery on the session's callback thread, and that Delivery is then posted to the main
 * queue. Internals is shared, and every callback holds only a weak pointer to it and checks
 * `alive`, so nothing is processed or delivered once the performer's destructor has begun. The
 * destructor blocks until any delivery running on another thread has ended.
 */
#include "veltrana/networking/RequestPerformer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace veltrana::networking {

struct RequestPerformer::Internals {
  std::shared_ptr<platform::URLSession> session;
  std::shared_ptr<platform::DispatchQueue> mainQueue;

  std::once_flag decoderOnce;
  std::optional<JSONDecoder> decoder;  // written once under decoderOnce

  std::mutex mutex;
  std::condition_variable deliveryEnded;
  bool alive = true;                           // guarded by mutex
  std::optional<std::thread::id> deliveringOn;  // guarded by mutex

  // call_once builds the decoder on first use, with snake_case key conversion and ISO 8601 dates.
  // The returned reference stays valid as long as Internals lives.
  const JSONDecoder& defaultDecoder() {
    std::call_once(decoderOnce, [this] {
      JSONDecoder made;
      made.keyDecodingStrategy = JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase;
      made.dateDecodingStrategy = JSONDecoder::DateDecodingStrategy::iso8601;
      decoder = made;
    });
    return *decoder;
  }

  bool isAlive() {
    std::lock_guard lock(mutex);
    return alive;
  }

  // Runs `delivery` on the calling (main-queue) thread unless the performer
  // is gone; its destructor waits for a delivery running elsewhere to end.
  static void deliver(const std::weak_ptr<Internals>& weak, const Delivery& delivery) {
    std::shared_ptr<Internals> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex);
      if (!self->alive) return;
      // Recording the delivering thread lets the destructor skip the wait when it runs inside this
      // very delivery, for example when the delivery destroys the performer; otherwise it would
      // deadlock waiting on itself.
      self->deliveringOn = std::this_thread::get_id();
    }
    // The guard clears deliveringOn and wakes the destructor even when `delivery` throws.
    struct EndDelivery {
      Internals& internals;
      ~EndDelivery() {
        std::lock_guard lock(internals.mutex);
        internals.deliveringOn.reset();
        internals.deliveryEnded.notify_all();
      }
    } end{*self};
    delivery();
  }
};

RequestPerformer::RequestPerformer(platform::Environment& env)
    : internals_(std::make_shared<Internals>()) {
  internals_->session = platform::URLSession::shared(env);
  internals_->mainQueue = env.mainQueue();
}

RequestPerformer::~RequestPerformer() {
  std::unique_lock lock(internals_->mutex);
  internals_->alive = false;
  // Returns once no delivery is running, or when the running delivery is on this same thread.
  internals_->deliveryEnded.wait(lock, [this] {
    return !internals_->deliveringOn || *internals_->deliveringOn == std::this_thread::get_id();
  });
}

const JSONDecoder& RequestPerformer::defaultJSONDecoder() const { return internals_->defaultDecoder(); }

void RequestPerformer::start(const Router& route, Processor process, Failure fail) {
  std::weak_ptr<Internals> weak = internals_;
  // Captures by reference and moves `fail`, which is safe only because it is called at most once
  // and before start returns. Failures in building the request still reach `fail` asynchronously
  // on the main queue, never synchronously from start.
  auto failLater = [&](NetworkingError error) {
    internals_->mainQueue->async([weak, fail = std::move(fail), error] {
      Internals::deliver(weak, [&] { fail(error); });
    });
  };

  std::optional<platform::URLRequest> request;
  try {
    request = route.urlRequest();
  } catch (const RequestBuildError&) {
    failLater(NetworkingError::request());
    return;
  } catch (...) {
    failLater(NetworkingError::unknown());
    return;
  }

  auto mainQueue = internals_->mainQueue;
  auto task = internals_->session->dataTask(
      std::move(*request),
      [weak, mainQueue, process = std::move(process)](std::optional<Bytes> data,
                                                       std::optional<platform::HTTPURLResponse> response,
                                                       std::optional<platform::URLError> error) {
        std::shared_ptr<Internals> self = weak.lock();
        // The processor runs here on the session's callback thread, not on the main queue, and it
        // is skipped once the destructor has cleared `alive`.
        if (!self || !self->isAlive()) return;
        Delivery delivery =
            process(self->defaultDecoder(), TransferOutcome{std::move(data), std::move(response), std::move(error)});
        // deliver checks again on the main queue, because the performer may be destroyed after
        // this post.
        mainQueue->async([weak, delivery = std::move(delivery)] { Internals::deliver(weak, delivery); });
      });
  // The task handle is not kept, so the request cannot be cancelled through the performer.
  task->resume();
}

}  // namespace veltrana::networking
