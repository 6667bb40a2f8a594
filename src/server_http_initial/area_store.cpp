#include "server_http_initial/area_store.h"

#include "xkit_util/storage_mgr/storage_mgr.h"

namespace server_http_initial {
namespace {

// The class has no fields: instances differ in nothing and all reach the connection held by
// storage_mgr.
class RedisAreaStore final : public AreaStore {
 public:
  xkit::Result<std::optional<VersionData>> GetVersion() override {
    return storage_mgr::GetVersion();
  }
  std::string SetVersion(const VersionData& v) override { return storage_mgr::SetVersionInfo(v); }
  xkit::Result<std::optional<HttpServerWhiteListData>> GetWhiteList() override {
    return storage_mgr::GetHttpServerWhiteListInfo();
  }
  std::string SetWhiteList(const HttpServerWhiteListData& w) override {
    return storage_mgr::SetHttpServerWhiteListInfo(w);
  }
  xkit::Result<std::string> GetNotice() override {
    return storage_mgr::GetServerHttpInitialNotice();
  }
  std::string SetNotice(std::string_view notice) override {
    return storage_mgr::SetServerHttpInitialNotice(notice);
  }
  xkit::Result<AddressMap> GetAllAddressLists() override {
    return storage_mgr::GetAllLoginAddressVersionConfigure();
  }
  std::string SetAddressList(std::string_view versionKey,
                             const LoginServerAddressList& l) override {
    return storage_mgr::SetLoginAddressVersionConfigure(versionKey, l);
  }
  // The delete call returns a result, not a plain text, so just its error is passed on to fit the
  // rule for writes.
  std::string DelAddressList(std::string_view versionKey) override {
    return storage_mgr::DelLoginAddressVersionConfigure(versionKey).error;
  }
};

}  // namespace

std::unique_ptr<AreaStore> NewRedisAreaStore() { return std::make_unique<RedisAreaStore>(); }

}  // namespace server_http_initial
