#include "tools/updater/release/archive_writer.h"

#include <bzlib.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "tools/updater/app/run_state.h"
#include "tools/updater/engine/scramble.h"

namespace {

constexpr size_t kCopyBlock = 4096;

std::u16string wide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

void setError(std::u16string text) { toolErrorText = std::move(text); }

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File openFile(const std::string& path, const char* mode) {
  return File(std::fopen(path.c_str(), mode));
}

void putLe32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

// Reads the whole file at `path`; false when it cannot be opened or read.
bool readWhole(const std::string& path, std::vector<uint8_t>* out) {
  File f = openFile(path, "rb");
  if (!f) return false;
  out->clear();
  uint8_t block[kCopyBlock];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, f.get())) > 0)
    out->insert(out->end(), block, block + got);
  return !std::ferror(f.get());
}

// bzip2's documented worst case for the compressed size of n bytes.
size_t compressBound(size_t n) { return n + n / 100 + 600; }

int compress(const uint8_t* data, size_t n, std::vector<uint8_t>* out) {
  unsigned int length = static_cast<unsigned int>(compressBound(n));
  out->resize(length);
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out->data()), &length,
                                          const_cast<char*>(reinterpret_cast<const char*>(data)),
                                          static_cast<unsigned int>(n), kBzipBlockSize,
                                          kBzipVerbosity, kBzipWorkFactor);
  out->resize(rc == BZ_OK ? length : 0);
  return rc;
}

std::u16string compressError(const std::string& path, int rc) {
  return u"File Error: could not compress file '" + wide(path) + u"'\ncompression error " +
         wide(std::to_string(rc));
}

}  // namespace

uint32_t writeArchive(const std::string& paketName, const std::vector<ArchiveFile>& files) {
  const std::string source = options.source.value_or("");
  const std::string tag = options.tag.value_or("");
  const std::string path = options.target.value_or("") + tag + "_" + paketName;

  // Pass 1: the plain payload, table then data, copied in blocks.
  size_t n = 0;
  {
    File out = openFile(path, "wb");
    if (!out) {
      setError(u"File Error: could not write to archive '" + wide(path) + u"'");
      return 0;
    }
    uint32_t offset = 5;
    for (const ArchiveFile& f : files) offset += static_cast<uint32_t>(f.name.size() + 5);
    std::vector<uint8_t> table;
    for (const ArchiveFile& f : files) {
      uint8_t le[4];
      putLe32(le, offset);
      table.insert(table.end(), le, le + 4);
      table.insert(table.end(), f.name.begin(), f.name.end());
      table.push_back(0);
      offset += f.size;
    }
    table.insert(table.end(), 5, 0);
    n += std::fwrite(table.data(), 1, table.size(), out.get());

    uint8_t block[kCopyBlock];
    for (const ArchiveFile& f : files) {
      const std::string from = source + f.name;
      File in = openFile(from, "rb");
      if (!in) {
        setError(u"File Error: could not open file '" + wide(from) + u"'");
        return 0;
      }
      while (true) {
        const size_t got = std::fread(block, 1, sizeof block, in.get());
        if (got == 0) {
          if (std::ferror(in.get())) {
            setError(u"File Error: could not read from file '" + wide(from) + u"'");
            return 0;
          }
          break;
        }
        const size_t put = std::fwrite(block, 1, got, out.get());
        n += put;
        if (put != got) {
          setError(u"File Error: could not copy file '" + wide(from) + u"' to archive '" +
                   wide(path) + u"'");
          return 0;
        }
      }
    }
    // Buffered bytes that fail to reach the disk fail the packet as well.
    if (std::fclose(out.release()) != 0) {
      setError(u"File Error: could not write to archive '" + wide(path) + u"'");
      return 0;
    }
  }

  // Pass 2: the payload compressed behind its size.
  std::vector<uint8_t> data;
  if (!readWhole(path, &data)) {
    setError(u"File Error: could not read plain file '" + wide(path) + u"'");
    return 0;
  }
  data.resize(n);
  std::vector<uint8_t> packed;
  const int rc = compress(data.data(), n, &packed);
  if (rc != BZ_OK) {
    setError(compressError(path, rc));
    return 0;
  }
  {
    File out = openFile(path, "wb");
    if (!out) {
      setError(u"File Error: could not write compressed file '" + wide(path) + u"'");
      return 0;
    }
    uint8_t le[4];
    putLe32(le, static_cast<uint32_t>(n));
    // A short write (a full disk) would otherwise be scrambled and published
    // as a finished packet.
    const bool complete = std::fwrite(le, 1, 4, out.get()) == 4 &&
                          std::fwrite(packed.data(), 1, packed.size(), out.get()) == packed.size();
    if (std::fclose(out.release()) != 0 || !complete) {
      setError(u"File Error: could not write compressed file '" + wide(path) + u"'");
      return 0;
    }
  }

  // Pass 3: the whole file scrambled with the name it is published under.
  if (!readWhole(path, &data)) {
    setError(u"File Error: could not read compress file '" + wide(path) + u"'");
    return 0;
  }
  scramble(data.data(), data.size(), tag + "_" + paketName);
  File out = openFile(path, "wb");
  if (!out) {
    setError(u"File Error: could not write scrambled file '" + wide(path) + u"'");
    return 0;
  }
  const size_t written = std::fwrite(data.data(), 1, data.size(), out.get());
  if (std::fclose(out.release()) != 0 || written != data.size()) {
    setError(u"File Error: could not write scrambled file '" + wide(path) + u"'");
    return 0;
  }
  return static_cast<uint32_t>(written);
}

uint32_t compressedSize(const std::string& name) {
  const std::string path = options.source.value_or("") + name;
  File in = openFile(path, "rb");
  if (!in) return 0;
  if (std::fseek(in.get(), 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(in.get());
  if (size <= 0) return 0;
  std::rewind(in.get());
  std::vector<uint8_t> data(static_cast<size_t>(size));
  if (std::fread(data.data(), 1, data.size(), in.get()) != data.size()) {
    setError(u"File Error: could not read plain file\n" + wide(path));
    return 0;
  }
  // One call into a buffer of the worst-case size: its result is the same
  // length a tighter buffer gives when that fits, and a file of a few bytes,
  // which bzip2 makes larger, still gets its true size instead of an error.
  std::vector<uint8_t> packed;
  const int rc = compress(data.data(), data.size(), &packed);
  if (rc != BZ_OK) {
    setError(compressError(path, rc));
    return 0;
  }
  return static_cast<uint32_t>(packed.size());
}
