#pragma once
// The places a delivery has passed through: each hub topic and each plug-in entry it entered on
// this thread, carried on into the queued deliveries it made. A delivery that comes back to a
// place already on its own trail is a loop of links (a relay writing the topic it reads, two
// links pointing at each other) and is refused, instead of recursing until the stack is gone or
// circling through a queue for ever.
//
// Threading: the trail is per thread; a queued delivery takes the trail of the thread that
// queued it (Capture) and runs under it (Resume).
#include <memory>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace runtime {

class DeliveryTrail {
 public:
  struct Node;
  using Hops = std::shared_ptr<const Node>;

  // Enters (at, topic) for the life of this object; when it is on the trail already nothing is
  // entered and Loops() is true. keep, when given, holds `at` while a queued delivery carries
  // the trail, so no other place can take its address meanwhile.
  DeliveryTrail(const void* at, std::string_view topic, std::shared_ptr<const void> keep = {});
  ~DeliveryTrail();
  DeliveryTrail(const DeliveryTrail&) = delete;
  DeliveryTrail& operator=(const DeliveryTrail&) = delete;
  bool Loops() const { return loops_; }

  // The error of a refused loop, logged at most once a minute for one place: what names it
  // (a hub's or plug-in's id) with the topic.
  static foundation::Error Refuse(std::string_view what, std::string_view topic);

  // The trail of this thread, for a delivery queued from here.
  static Hops Capture();
  // Puts a captured trail in place on this thread for its life, then restores the one before.
  class Resume {
   public:
    explicit Resume(Hops hops);
    ~Resume();
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;

   private:
    Hops before_;
  };

 private:
  bool loops_ = false;
};

}  // namespace runtime
