#include "plugin/plg_http_rec.h"

namespace plugin {

void PlgHttpRec::Close() {
  if (auto dao = std::move(DAO)) (void)dao->Close();
}

}  // namespace plugin
