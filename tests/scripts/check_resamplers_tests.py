"""The resampler check on the real tree, and on small trees each holding one piece of a
resampler of its own (a kernel, the Lanczos window, a pass), or a use of the shared one."""
import sys
import unittest

sys.dont_write_bytecode = True  # no cache files left in the source tree
from check_support import ROOT, assert_small_trees, run_check

KERNEL = "defines the resampling kernel "
WINDOW = "writes out the Lanczos window"
PASS = "maps output pixels into the source as a resampling pass"


class ResamplerCheck(unittest.TestCase):
    def test_the_tree_resizes_through_the_one_resampler(self):
        code, out = run_check("check-resamplers", ROOT)
        self.assertEqual(code, 0, out)

    def test_a_kernel_of_its_own_fails_naming_its_file_and_line(self):
        # (file under src/, its text, the line reported)
        cases = [
            ("features/rpa/nodes_image.cpp", "int a;\ndouble lanczos3(double x) {\n  return x;\n}\n", 2),
            ("features/agent_tools/media_read.hpp",
             "#pragma once\nDecodedImage resize_lanczos3(const DecodedImage& image, int w, int h);\n", 2),
            ("features/office/images.cpp", "static inline float catmull_rom(float t) { return t; }\n", 1),
            ("features/media/x.cpp", "namespace a {\nfloat Mitchell(float b, float c, float x);\n}\n", 2),
            ("features/plugins/image.cpp", "std::vector<double> cubic_weights(int n) { return {}; }\n", 1),
            ("features/rpa/x.cpp", "void f() {\n  auto bilinear = [](double t) { return t; };\n}\n", 2),
            ("app/x.cpp", "double Thing::bicubic_at(double x) const { return x; }\n", 1),
        ]
        assert_small_trees(self, "check-resamplers", [(p, b, l) for p, b, l in cases], KERNEL)

    def test_a_window_or_a_pass_of_its_own_fails(self):
        window = [
            ("features/rpa/x.cpp",
             "double w(double x) {\n  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);\n}\n", 2),
            ("features/rpa/y.cpp", "double k = sin(M_PI * x) * sin(M_PI * x / a) / d;\n", 1),
        ]
        assert_small_trees(self, "check-resamplers", window, WINDOW)
        passes = [
            ("features/agent_tools/x.cpp", "void f() {\n  double center = (i + 0.5) * scale;\n}\n", 2),
            ("features/rpa/x.cpp", "const double centre = (static_cast<double>(o) + 0.5) / ratio;\n", 1),
            ("features/office/x.cpp", "auto first = std::floor(center - support);\n", 1),
            ("features/media/x.cpp", "int last = int(std::ceil(centre + radius));\n", 1),
        ]
        assert_small_trees(self, "check-resamplers", passes, PASS)

    def test_the_resampler_itself_and_its_users_pass(self):
        cases = [
            ("platform/image/x.cpp", "double lanczos3(double x) { return x; }\n"
             "double c = (i + 0.5) * scale; double centre = (i + 0.5) * scale;\n", None),
            ("features/rpa/x.cpp",
             "auto out = platform::resize_image(in, w, h, platform::ResizeFilter::lanczos3);\n", None),
            ("features/rpa/y.cpp", "// not a lanczos3(x) of its own: the shared one\n", None),
            ("features/media/x.cpp", "std::string f = \"scale=640:-1:flags=lanczos\";\n", None),
            ("platform/desktop/x.cpp", "auto s = gdk_pixbuf_scale_simple(p, 16, 16, GDK_INTERP_BILINEAR);\n", None),
            ("features/rpa/z.cpp", "RgbaImage gaussian_blur(const RgbaImage& in, double sigma);\n", None),
            ("features/speech/x.cpp", "double t = (i + 0.5) * step; return lanczos3_of(t);\n", None),
        ]
        assert_small_trees(self, "check-resamplers", cases, KERNEL)


if __name__ == "__main__":
    unittest.main()
