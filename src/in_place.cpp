/*
 * Payloads go straight to disk through data_, while the directory and header change only in
 * memory. The entries that Append completes therefore reach the file only when WriteFront runs
 * again after CloseData. Append and CloseData need the handle that OpenData sets.
 */
#include "zra/in_place.h"

#include <utility>

#include "zra/error.h"

namespace zra {

// directory_ is declared before header_, so it is already filled when its size is counted here.
InPlaceArchive::InPlaceArchive(Env& env, std::string path, std::vector<DirEntry> directory)
    : env_(env),
      path_(std::move(path)),
      directory_(std::move(directory)),
      header_(MakeHeader(static_cast<std::uint32_t>(directory_.size()))),
      dataStart_(DataStart(header_.EntryCount)),
      position_(dataStart_) {}

void InPlaceArchive::WriteFront() {
  data_.reset();
  const std::unique_ptr<WritableFile> file = env_.OpenInPlace(path_, !env_.FileMayExist(path_));
  const Bytes front = EncodeFront(directory_, header_.DataSize);
  file->WriteAt(0, front.data(), kHeaderSize);
  file->WriteAt(kHeaderSize, front.data() + kHeaderSize, front.size() - kHeaderSize);
  header_.DataSize = static_cast<std::int32_t>(file->Size() - dataStart_);
  const HeaderBytes header = EncodeHeader(header_);
  file->WriteAt(0, header.data(), header.size());
  file->Close();
}

void InPlaceArchive::OpenData() {
  env_.MakeWritable(path_);
  data_ = env_.OpenInPlace(path_, false);
  // Placed before any payload: failing that fails as opening the file does, not as a
  // payload that could not be written.
  data_->WriteAt(position_, nullptr, 0);
}

bool InPlaceArchive::Append(std::size_t index, const PackedPayload& packed) {
  if (position_ + static_cast<std::int64_t>(packed.payload.size()) > kMaxLength) return false;
  try {
    // After a failed write position_ stays put, so the next payload goes over whatever was
    // written.
    data_->WriteAt(position_, packed.payload.data(), packed.payload.size());
  } catch (const Error&) {
    return false;
  }
  DirEntry& entry = directory_[index];
  // Offsets count from the data area: after a first payload of 300 bytes at 0, the second gets
  // 300.
  entry.Offset = static_cast<std::int32_t>(position_ - dataStart_);
  entry.Size = packed.size;
  entry.PackedSize = packed.packedSize;
  position_ += packed.packedSize;
  return true;
}

void InPlaceArchive::CloseData() {
  // The length must be read while the file is still open.
  header_.DataSize = static_cast<std::int32_t>(data_->Size() - dataStart_);
  data_->Close();
  data_.reset();
}

}  // namespace zra
