"""The image-library check on the real tree, and on copies of it with a call or an include
planted where pictures must go through the shared codec."""
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_allowed_pass, assert_planted_fails
import check_support


def run_check(root):
    return check_support.run_check("check-decoders", root)


class DecoderCheck(unittest.TestCase):
    def test_the_tree_decodes_through_the_codec(self):
        code, out = run_check(ROOT)
        self.assertEqual(code, 0, out)

    def test_a_planted_decoder_call_or_include_fails_naming_its_file_and_line(self):
        # (file, text added at its end, what the report must say after "FILE:LINE: ")
        calls = "calls the image library function "
        cases = [
            ("src/features/plugins/image.cpp",
             "void planted() { stbi_load_from_memory(nullptr, 0, nullptr, nullptr, nullptr, 4); }",
             calls + "stbi_load_from_memory"),
            ("src/features/rpa/nodes_image.cpp",
             "void planted() { auto p = png_create_read_struct(\"1.6\", nullptr, nullptr, nullptr); }",
             calls + "png_create_read_struct"),
            ("src/features/office/stitch.cpp", "void planted(j_decompress_ptr d) { jpeg_read_header(d, 1); }",
             calls + "jpeg_read_header"),
            ("src/features/media/workflow_ops.cpp", "void planted(void* h) { tj3Decompress8(h, 0, 0, 0, 0, 0); }",
             calls + "tj3Decompress8"),
            ("src/features/agent_tools/media_read.cpp",
             "void planted() { WebPDecodeRGBA(nullptr, 0, nullptr, nullptr); }",
             calls + "WebPDecodeRGBA"),
            ("src/features/system_utils/clipboard.cpp", "void planted() { DGifOpen(nullptr, nullptr, nullptr); }",
             calls + "DGifOpen"),
            ("src/features/plugins/tray.cpp", "void planted() { TIFFOpen(\"a\", \"r\"); }",
             calls + "TIFFOpen"),
            ("src/features/plugins/tray.cpp",
             "void planted() { stbi_write_png_to_func(nullptr, nullptr, 1, 1, 4, nullptr, 4); }",
             calls + "stbi_write_png_to_func"),
            ("src/features/office/images.cpp", "#include \"stb_image.h\"",
             "includes the image library header stb_image.h"),
            ("src/features/office/images.cpp", "#include <jpeglib.h>",
             "includes the image library header jpeglib.h"),
            ("src/features/office/images.cpp", "#include <webp/decode.h>",
             "includes the image library header webp/decode.h"),
        ]
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            for path, text, said in cases:
                with self.subTest(path=path, text=text):
                    assert_planted_fails(self, "check-decoders", work, path, text, said)

    def test_the_codec_its_loading_and_names_of_our_own_pass(self):
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(work, "src"))
            assert_allowed_pass(self, "check-decoders", work, [
                ("src/platform/image/image_content.cpp", "void planted() { stbi_image_free(nullptr); }"),
                ("src/platform/libraries/lazy_stb.cpp", "void planted() { stbi_image_free(nullptr); }"),
                # Our own names that begin as the libraries' do, and a comment that names one.
                ("src/features/zulk_fs/media.cpp", "auto planted = png_size(\"a\");"),
                ("src/features/scrcpy_stream/jpeg.cpp", "auto planted = jpeg_frame_size(\"a\");"),
                ("src/features/office/images.cpp", "// stbi_load_from_memory is the codec's alone"),
            ])


if __name__ == "__main__":
    unittest.main()
