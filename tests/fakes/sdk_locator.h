// A fresh SDK locator (framework services and environment), as the SDK
// object makes it; the test shuts it down (zemsdk_helpers::ShutdownLocator)
// before its last release. Header-only: users link sdk_locator.
#pragma once

#include <gtest/gtest.h>

#include "oxa/intrusive_ptr.h"
#include "zemsdk/locator/locator_factory.h"

namespace fakes {

inline oxa::intrusive_ptr<oxa::IServiceLocator> MakeSdkLocator() {
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  EXPECT_EQ(zemsdk::GetSdkLocatorObjectFactory(nullptr, zemsdk::kSdkLocatorClassId, factory.Ref()),
            oxa::kOk);
  oxa::intrusive_ptr<oxa::IServiceLocator> locator;
  if (factory) {
    EXPECT_EQ(factory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator.Ref()),
              oxa::kOk);
  }
  return locator;
}

}  // namespace fakes
