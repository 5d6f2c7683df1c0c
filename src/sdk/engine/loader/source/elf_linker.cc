// The in-process linker over the container reader and ElfImage.
#include "zemsdk/engine/loader/elf_linker.h"

#include <new>

#include "loader_log.h"
#include "zemsdk/engine/loader/elf_image.h"
#include "zemsdk/engine/loader/module_container.h"

namespace zemsdk {
namespace engine {
namespace {

// Adapts a ModuleContainer reader to IModuleContainer by forwarding each call to the free
// functions over it. The Container owns the reader and ends it by releasing the reader's embedded
// stream.
class Container final : public IModuleContainer {
 public:
  explicit Container(ModuleContainer* reader) : reader_(reader) {}
  // Releasing the reader's own stream through its table is all the teardown done here, so the
  // stream handed out by Payload lives only as long as this Container.
  ~Container() override { reader_->stream.table->release(&reader_->stream); }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  [[nodiscard]] ZemResult Probe(const uint8_t* head, uint32_t length, uint32_t loadFlags) override {
    return ProbeModuleContainer(reader_, head, length, loadFlags);
  }
  [[nodiscard]] ZemResult Open(ZemStream* file, uint32_t openFlags) override {
    return OpenModuleContainer(reader_, file, openFlags);
  }
  uint32_t PayloadKind() override { return ContainerPayloadKind(reader_); }
  // The payload is the reader's embedded stream, not a new one, so it must not outlive this
  // Container.
  ZemStream* Payload() override { return &reader_->stream; }

 private:
  ModuleContainer* reader_;
};

// Handle for a linked image. The destructor is private, so Release is how one is ended; it
// destroys the ElfImage first and then deletes the handle.
class LinkedElf final : public ILinkedImage {
 public:
  explicit LinkedElf(ElfImage* image) : image_(image) {}
  void Release() override {
    ElfImage::Destroy(image_);
    delete this;
  }
  uintptr_t Base() override { return image_->base(); }
  size_t Size() override { return image_->size(); }
  // Looks the name up in the image's symbols and turns a hit into its address in the loaded image
  // through SymbolAddress; a missing name gives nullptr.
  void* FindSymbol(const char* name) override {
    const Elf32Symbol* symbol = image_->FindSymbol(name);
    return symbol != nullptr ? reinterpret_cast<void*>(image_->SymbolAddress(symbol)) : nullptr;
  }

 private:
  ~LinkedElf() = default;
  ElfImage* image_;
};

// Keeps its own copy of the ElfImageConfig; every container and image it creates is built from
// that copy.
class ElfLinker final : public IInProcessLinker {
 public:
  explicit ElfLinker(const ElfImageConfig& config) : config_(config) {}

  const char* Name() override { return "ELF"; }

  // On success *out owns a Container. If the Container cannot be allocated, the reader just made
  // is released through its stream, and *out stays nullptr.
  [[nodiscard]] ZemResult CreateContainer(IModuleContainer** out) override {
    if (out == nullptr) return kZemInvalidArgument;
    *out = nullptr;
    ModuleContainer* reader = nullptr;
    const ZemResult made = CreateModuleContainer(config_.allocator, config_.log, &reader);
    if (ZemFailed(made)) return made;
    *out = new (std::nothrow) Container(reader);
    if (*out == nullptr) {
      reader->stream.table->release(&reader->stream);
      return kZemOutOfMemory;
    }
    return kZemOk;
  }

  bool IsArmElf(const uint8_t* head, uint32_t length) override {
    return ProbeElf(head, length) == kZemOk;
  }

  // The second and fourth arguments are ignored. The payload is checked before any image is built,
  // so a file that is not ELF fails without allocating one.
  [[nodiscard]] ZemResult Link(const char* key, uint32_t, ZemStream* source, char,
                               ILinkedImage** out) override {
    if (key == nullptr || source == nullptr || out == nullptr) return kZemInvalidArgument;
    *out = nullptr;
    // A container's payload was not looked at yet: an image of another
    // machine cannot be read as a module, like any other unreadable payload
    // (it is not a platform refusal that the system loader could take over).
    uint8_t head[sizeof(Elf32Header)];
    uint32_t got = 0;
    // A failed read counts as zero bytes, which ProbeElf rejects because a whole header is not
    // present.
    if (ZemFailed(source->table->read(source, 0, head, sizeof(head), &got))) got = 0;
    // got is clamped to the buffer size so ProbeElf never looks past head, whatever count the
    // stream reports.
    const ZemResult kind = ProbeElf(head, got > sizeof(head) ? sizeof(head) : got);
    if (kind == kZemWrongPlatform) {
      LogLine(config_.log, kZemLogError, "ELF: \"%s\" is not a 32-bit ARM image", key);
      LogLine(config_.log, kZemLogError, "ELF.Read failed for %s", key);
      return kZemModuleLoadFailed;
    }
    if (ZemFailed(kind)) {
      LogLine(config_.log, kZemLogError, "ELF.Read failed for %s", key);
      return kZemModuleLoadFailed;
    }
    // kCanRunModuleCode is consulted only once the payload is a readable image; when it is false
    // the result is kZemWrongPlatform, unlike the load failures above.
    if (!kCanRunModuleCode) {
      LogLine(config_.log, kZemLogError, "ELF: \"%s\" cannot run in this process", key);
      return kZemWrongPlatform;
    }
    ElfImage* image = ElfImage::Create(config_);
    if (image == nullptr) return kZemOutOfMemory;
    // The three steps run in order and stop at the first failure; the image is destroyed on any
    // failure, so no half-linked image is returned.
    if (!image->ReadImage(key, source) || !image->Prelink() || !image->Relocate()) {
      ElfImage::Destroy(image);
      return kZemModuleLoadFailed;
    }
    // The handle is allocated before CallPreinit and CallConstructors, so an out-of-memory return
    // happens before any code in the module has run.
    auto* linked = new (std::nothrow) LinkedElf(image);
    if (linked == nullptr) {
      ElfImage::Destroy(image);
      return kZemOutOfMemory;
    }
    image->CallPreinit();
    image->CallConstructors();
    *out = linked;
    return kZemOk;
  }

 private:
  ElfImageConfig config_;
};

}  // namespace

// Requires out and an allocator. A non-null *out is kept and reported as success. Otherwise a new
// ElfLinker gets the allocator, the given memory service (or GetVirtualMemoryService's when none
// is given), the log and the resolver; if that allocation fails, *out is nullptr and
// kZemOutOfMemory is returned.
ZemResult InstallElfLinker(const ZemModuleLoaderConfig& config, IInProcessLinker** out) {
  if (out == nullptr || config.allocator == nullptr) return kZemInvalidArgument;
  if (*out != nullptr) return kZemOk;  // keeps a linker already installed
  VirtualMemoryService* vm = config.memory != nullptr ? config.memory : GetVirtualMemoryService();
  // The dependency resolver's first three operations are a library loader's.
  auto* resolver = reinterpret_cast<DependencyResolver*>(config.dependencies);
  *out = new (std::nothrow) ElfLinker({config.allocator, vm, config.log, resolver});
  return *out != nullptr ? kZemOk : kZemOutOfMemory;
}

}  // namespace engine
}  // namespace zemsdk
