/*
 * Applies a revocation-list update through a provider found via the service locator in the
 * applier's data. Install opens the folder as a data storage, gets the provider's storage-update
 * delegate, builds an update naming one item, and asks the delegate to accept it and then to
 * commit it. Removal asks the delegate to roll back. The delegate is looked up again on each call
 * and never kept. The registration ties the component to the data kind, so the provider hands this
 * applier its data.
 */
#include <stdexcept>

#include "app_core/service_manager/storage_update_delegate.h"
#include "crypto/qsv/crl_provider/crl_provider.h"
#include "oxa/exceptions.h"
#include "zemsdk/qsv/crl_data_storage.h"
#include "zemsdk/update_appliers/appliers.h"
#include "zemsdk/utils/errors.h"

namespace zemsdk {
namespace update_appliers {
namespace {

using app_core::service_manager::IStorageUpdateDelegate;
using app_core::service_manager::StorageUpdate;
using crypto::qsv::crl_provider::IQsvCrlProvider;

// Passed as the location of the exception thrown by GetDelegate.
constexpr char kSourceLocation[] = "src/sdk/update_appliers/impl/qsvcrl_applier";

oxa::intrusive_ptr<IStorageUpdateDelegate> GetDelegate(const IApplierData& data) {
  const auto* withLocator = dynamic_cast<const ApplierDataWithServiceLocator*>(&data);
  // Data of a type not derived from ApplierDataWithServiceLocator yields no locator, which is
  // reported as kErrInvalidArgument.
  oxa::IServiceLocator* locator = withLocator ? withLocator->GetServiceLocator() : nullptr;
  oxa::intrusive_ptr<IQsvCrlProvider> qsvCrlProvider;
  oxa::result_t r = locator == nullptr
                        ? oxa::kErrInvalidArgument
                        : locator->GetInterface(IQsvCrlProvider::kIid, 0, qsvCrlProvider.Ref());
  // A lookup that succeeds with a null pointer is turned into kErrInterfaceNotSupported, so the
  // throw below covers it too.
  if (oxa::Succeeded(r) && !qsvCrlProvider) r = oxa::kErrInterfaceNotSupported;
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(kSourceLocation, __LINE__, r);
  oxa::intrusive_ptr<IStorageUpdateDelegate> delegate;
  r = qsvCrlProvider->QueryInterface(IStorageUpdateDelegate::kIid, delegate.Ref());
  if (oxa::Failed(r)) {
    utils::FormatResultCodeMessage(nullptr, __LINE__,
                                   "qsvCrlProvider.QueryInterface(delegate.Ref())", r, false);
  }
  return delegate;
}

StorageUpdate TheDatabase() {
  StorageUpdate update;
  oxa::types::u16string_t name;
  // Widens each byte on its own rather than decoding UTF-8. For example, 'q' (0x71) becomes u'q',
  // which is correct only for ASCII names.
  for (const char* c = crypto::qsv::crl_provider::kCrlItemName; *c != 0; ++c) {
    name.push_back(static_cast<char16_t>(*c));
  }
  update.items.push_back(name);
  return update;
}

}  // namespace

QsvCrlApplier::QsvCrlApplier(std::unique_ptr<IApplierData> data) : data_(std::move(data)) {
  // Together with the registration's dataKind, this means the provider had an entry in the
  // kQsvCrlApplierData slot for this applier.
  if (!data_ || data_->GetKind() != kQsvCrlApplierData) {
    throw std::runtime_error("QsvCrl data not provided");
  }
}

oxa::result_t QsvCrlApplier::OnInstalled(const std::string& folder) noexcept {
  // Unlike AvBasesApplier, a folder that is not confined gets kErrUnspecifiedError here, not
  // kErrInvalidArgument.
  if (!IsConfinedFolder(folder)) return oxa::kErrUnspecifiedError;
  try {
    oxa::intrusive_ptr<storage::IDataStorage> storage = QsvCrlDataStorage::Create(folder);
    oxa::intrusive_ptr<IStorageUpdateDelegate> delegate = GetDelegate(*data_);
    const StorageUpdate update = TheDatabase();
    // The provider checks the new database (signature, issue not older than
    // the current one) before anything changes.
    if (delegate->OnStorageUpdated(storage.get(), update) != oxa::kOk) {
      return oxa::kErrUnspecifiedError;
    }
    return delegate->CommitUpdate(storage.get(), update);
  } catch (...) {
    return oxa::kErrUnspecifiedError;
  }
}

// The folder is ignored; rollback works only on the delegate's own state.
oxa::result_t QsvCrlApplier::OnRemoved(const std::string&) noexcept {
  try {
    return GetDelegate(*data_)->RollbackUpdate();
  } catch (...) {
    return oxa::kErrUnspecifiedError;
  }
}

ApplierRegistration QsvCrlRegistration() {
  ApplierRegistration registration;
  registration.components = {"QSVCRL"};
  // This makes GetApplier move the pool's kQsvCrlApplierData entry into the creator below.
  registration.dataKind = kQsvCrlApplierData;
  registration.creator = [](std::unique_ptr<IApplier>& out, std::unique_ptr<IApplierData> data) {
    out = std::make_unique<QsvCrlApplier>(std::move(data));
  };
  return registration;
}

}  // namespace update_appliers
}  // namespace zemsdk
