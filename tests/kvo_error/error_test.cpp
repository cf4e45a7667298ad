#include "kvo/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kvo {

TEST(KvoError, DisplaysEachAlternative) {
    EXPECT_EQ(KvoError::metadata("empty command").display(), "Metadata error: empty command");
    EXPECT_EQ(KvoError::internal("x").display(), "Internal kvo error: x");
    EXPECT_EQ(KvoError::io(SysError::from_message("boom")).display(), "I/O error: boom");
    EXPECT_EQ(KvoError::with_path(SysError::from_errno(ENOENT), "/p").display(),
              "I/O error at /p: No such file or directory (os error 2)");
}

TEST(LossyUtf8, ReplacesInvalidBytesOnly) {
    EXPECT_EQ(lossy_utf8("plain é ✓"), "plain é ✓");
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(lossy_utf8("\xE2\x9C"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // truncated
}

}  // namespace kvo
