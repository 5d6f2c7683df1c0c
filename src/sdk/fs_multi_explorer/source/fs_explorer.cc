/*
 * Factory for the default explorer, which keeps a reference to `settings`, so they must outlive
 * it.
 */
#include "fs_multi_explorer/fs_explorer.h"

#include "fs_explorer_impl.h"

namespace fs_multi_explorer {

std::shared_ptr<IFsExplorer> CreateFsExplorer(IFsExplorer::ISettings& settings) {
  return std::make_shared<detail::DefaultFsExplorer>(settings);
}

}  // namespace fs_multi_explorer
