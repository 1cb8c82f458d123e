// Whole-file SHA-256 against known digests and the files it must refuse.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "common/fd.h"
#include "common/file_digest.h"
#include "support/process.h"

using namespace yorbe;

TEST(FileDigest, KnownDigestsFromPathAndDescriptorAndNothingForWhatIsNotAFile) {
  testsupport::tempDir dir;
  auto put = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };
  const std::string abc = put("abc", "abc");
  const std::string big = put("big", std::string(1 << 20, 'a'));
  EXPECT_EQ(fileSha256Hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than any one read: the whole file counts.
  EXPECT_EQ(fileSha256Hex(big), "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360");
  // A descriptor is hashed from the start of the file, whatever its offset.
  uniqueFd fd(::open(abc.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  EXPECT_EQ(fileSha256Hex(fd.get()), fileSha256Hex(abc));
  for (const std::string& p : {put("empty", ""), dir.path(), dir / "missing"}) EXPECT_EQ(fileSha256Hex(p), "") << p;
  EXPECT_EQ(fileSha256Hex(-1), "");
}
