#include "plat/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

namespace plat::picture {

namespace {

std::optional<Image> FromPixbuf(GdkPixbuf* pixbuf) {
    if (pixbuf == nullptr) return std::nullopt;
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) {
        g_object_unref(pixbuf);
        return std::nullopt;
    }
    Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    image.pixels.resize(static_cast<size_t>(image.width) * image.height);
    const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) && channels >= 4;
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < image.height; ++y) {
        const guchar* row = pixels + static_cast<size_t>(y) * rowstride;
        for (int x = 0; x < image.width; ++x) {
            const guchar* p = row + x * channels;
            uint32_t a = alpha ? p[3] : 0xFF;
            image.pixels[static_cast<size_t>(y) * image.width + x] =
                (a << 24) | (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
        }
    }
    g_object_unref(pixbuf);
    return image;
}

}  // namespace

std::optional<Image> LoadFile(const std::filesystem::path& file) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (error != nullptr) g_error_free(error);
    return FromPixbuf(pixbuf);
}

std::optional<Image> LoadMemory(std::span<const uint8_t> bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    if (error != nullptr) g_error_free(error);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) g_object_ref(pixbuf);
    g_object_unref(loader);
    return FromPixbuf(pixbuf);
}

Image KeyToAlpha(const Image& picture, uint32_t key) {
    Image out = picture;
    for (uint32_t& p : out.pixels) p = (p & 0xFFFFFF) == (key & 0xFFFFFF) ? 0u : (0xFF000000u | (p & 0xFFFFFF));
    return out;
}

bool Contains(const Region& region, int x, int y) {
    return std::any_of(region.begin(), region.end(), [&](const Rect& r) {
        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    });
}

Region RegionOutside(const Image& mask, uint32_t low, uint32_t tolerance) {
    auto channel = [](uint32_t c, int shift) { return static_cast<int>((c >> shift) & 0xFF); };
    int lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        int shift = 16 - 8 * i;
        lo[i] = channel(low, shift);
        hi[i] = std::min(255, lo[i] + channel(tolerance, shift));
    }
    auto inRange = [&](uint32_t p) {
        for (int i = 0; i < 3; ++i) {
            int c = channel(p, 16 - 8 * i);
            if (c < lo[i] || c > hi[i]) return false;
        }
        return true;
    };
    Region region;
    for (int y = 0; y < mask.height; ++y) {
        int x = 0;
        while (x < mask.width) {
            while (x < mask.width && inRange(mask.At(x, y))) ++x;
            int start = x;
            while (x < mask.width && !inRange(mask.At(x, y))) ++x;
            if (x > start) region.push_back(Rect{start, y, x - start, 1});
        }
    }
    return region;
}

Region RoundedRectangle(int width, int height) { return RoundedRectangle(width, height, 9, 9); }

Region RoundedRectangle(int width, int height, int ellipseWidth, int ellipseHeight) {
    Region region;
    const double rx = std::max(0, ellipseWidth) / 2.0;
    const double ry = std::max(0, ellipseHeight) / 2.0;
    const int rows = static_cast<int>(std::ceil(ry));
    for (int y = 0; y < height; ++y) {
        double dy = 0;
        if (y < rows) dy = ry - (y + 0.5);
        if (y >= height - rows) dy = (y + 0.5) - (height - ry);
        int inset = 0;
        if (dy > 0 && ry > 0) {
            const double t = dy / ry;
            inset = static_cast<int>(std::lround(rx - rx * std::sqrt(std::max(0.0, 1.0 - t * t))));
        }
        if (width - 2 * inset > 0) region.push_back(Rect{inset, y, width - 2 * inset, 1});
    }
    return region;
}

}  // namespace plat::picture
