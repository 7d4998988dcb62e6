/*
 * Keeps the id, serial and optional input, output and status links that plug-ins build on. The
 * Reload methods make a link when first needed and configure it outside the lock; Release takes
 * all three away. A derived class calls SetRealPlg before configuring links, because the owner is
 * handed over when a link is made.
 */
#include "plugin/plg_base.h"

#include "foundation/process_numbers.h"

namespace plugin {

void PlgBase::SetPlugID(std::string_view id) {
  {
    std::lock_guard lk(mu_);
    plug_id_ = std::string(id);
  }
  (void)CheckDNA();
}

std::string PlgBase::GetPlugID() const {
  std::lock_guard lk(mu_);
  return plug_id_;
}

std::uint32_t PlgBase::CheckDNA() {
  std::uint32_t dna = plug_dna_.load();
  if (dna != 0) return dna;
  const std::uint32_t fresh = foundation::NewObjectDNA();
  // If another thread stored its number first, the failed exchange loads that number into dna.
  // With 7 stored first, a thread that drew 8 also returns 7, so the serial never changes once
  // set.
  return plug_dna_.compare_exchange_strong(dna, fresh) ? fresh : dna;
}

// The flag and stop request come first, so running work can see them before the links go. Moving
// the links out lets them be released without mu_ and leaves nothing for a second call.
void PlgBase::Release() {
  release_flag_.store(1);
  release_stop_.request_stop();
  std::shared_ptr<InnerOutput> status;
  std::shared_ptr<InnerEx> input;
  std::shared_ptr<InnerEx> output;
  {
    std::lock_guard lk(mu_);
    status = std::move(status_output_ex_);
    input = std::move(input_ex_);
    output = std::move(output_ex_);
  }
  if (status) status->Release();
  if (input) input->Release();
  if (output) output->Release();
}

foundation::Status PlgBase::ReloadInputConf(const foundation::SuperValue& conf,
                                            const runtime::SubscribeCbFunc& callback) {
  // A missing section keeps the existing link and its subscription.
  if (conf.IsNil()) return {};
  std::shared_ptr<InnerEx> link;
  {
    std::lock_guard lk(mu_);
    // Falls back to this object when no derived class has named itself.
    if (real_plg_ == nullptr) real_plg_ = this;
    if (!input_ex_) {
      input_ex_ = std::make_shared<InnerEx>();
      input_ex_->ConfigOwnerPlug(real_plg_);
    }
    link = input_ex_;
  }
  (void)link->ReloadConf(conf);
  (void)link->SubscribeFromConf(conf, callback);
  return {};
}

foundation::Status PlgBase::ReloadStatusOConf(const foundation::SuperValue& conf,
                                              const LinkFunc& tick, const LinkFunc& start,
                                              const LinkFunc& stop) {
  if (conf.IsNil()) return {};
  std::shared_ptr<InnerOutput> link;
  {
    std::lock_guard lk(mu_);
    if (!status_output_ex_) {
      status_output_ex_ = std::make_shared<InnerOutput>();
      status_output_ex_->ConfigOwnerPlug(real_plg_);
    }
    link = status_output_ex_;
  }
  // Passes on the link's own result, whereas ReloadInputConf always reports success.
  return link->ReloadConf(conf, tick, start, stop);
}

foundation::Status PlgBase::ReloadOutputConf(const foundation::SuperValue& conf) {
  std::shared_ptr<InnerEx> link;
  {
    std::lock_guard lk(mu_);
    // Made even for a nil configuration, which is passed on to the link.
    if (!output_ex_) output_ex_ = std::make_shared<InnerEx>();
    link = output_ex_;
  }
  return link->ReloadConf(conf);
}

void PlgBase::SetRealPlg(runtime::Object* real) {
  std::lock_guard lk(mu_);
  real_plg_ = real;
}

runtime::Object* PlgBase::RealPlg() const {
  std::lock_guard lk(mu_);
  return real_plg_;
}

std::shared_ptr<InnerEx> PlgBase::InputEx() const {
  std::lock_guard lk(mu_);
  return input_ex_;
}

std::shared_ptr<InnerOutput> PlgBase::StatusOutputEx() const {
  std::lock_guard lk(mu_);
  return status_output_ex_;
}

std::shared_ptr<InnerEx> PlgBase::OutputEx() const {
  std::lock_guard lk(mu_);
  return output_ex_;
}

}  // namespace plugin
