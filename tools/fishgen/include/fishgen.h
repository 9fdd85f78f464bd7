/*
 * fishgen.h - synthetic fisheye scenes with a known ground truth.
 *
 * fishgen renders one fixed 3-D scene, a room seen by a ceiling camera, in two ways:
 *
 *  - as the picture of an equidistant fisheye lens (renderFisheye): a ray at angle theta
 *    from the optical axis lands at distance radius * theta / (pi/2) from the circle
 *    centre, so the circle of the given radius holds the whole hemisphere; everything
 *    outside that circle is black;
 *  - as the picture of a pinhole camera steered by tilt, pan, rotate and zoom
 *    (renderView), with exactly the angle and axis conventions of the dewarping engine,
 *    so that a dewarped fisheye picture can be compared pixel by pixel with it.
 *
 * Both are supersampled (a box filter over n x n samples per pixel), so edges are smooth.
 *
 * Coordinates. The camera frame is the fisheye's: x to the right of the fisheye picture,
 * y down the picture, z along the optical axis (into the scene). Pixel (i, j) of any
 * picture is centred on the continuous point (i, j), so the fisheye centre and the
 * engine's source positions use the same numbers.
 *
 * The scene: the camera hangs 2.5 units above a chequered floor (z = 2.5) in a room
 * 8 x 6 units wide; four walls in distinct light colours carry straight lines, a
 * chequerboard and coloured disc markers; the ceiling lies 0.5 units behind the camera.
 * Scene::phase moves one magenta disc around the floor (one turn per unit of phase) and
 * turns a clock hand on the north wall, so a sequence of phases makes a moving picture.
 *
 * Rendering is deterministic: the same arguments give the same bytes on every run and for
 * every thread count. Functions never throw for bad sizes; they return an empty Image.
 */
#ifndef VCA_FISHGEN_H
#define VCA_FISHGEN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fishgen {

/* An 8-bit RGB picture: bytes R, G, B per pixel, rows top to bottom, no row padding. */
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    bool empty() const { return width <= 0 || height <= 0 || rgb.empty(); }
    uint8_t* pixel(int x, int y) { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
    const uint8_t* pixel(int x, int y) const {
        return rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
    }
    /* Writes the picture as B, G, R, 0 quadruplets (the layout of a 32-bit RGB frame)
     * into dst, whose rows are strideBytes apart (strideBytes >= 4 * width). */
    void toBGRX(uint8_t* dst, size_t strideBytes) const;
};

/* Largest width or height the renderers accept. */
constexpr int kMaxSide = 16384;

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

struct Rgb {
    double r = 0, g = 0, b = 0; /* 0 ... 255 */
};

/* What changes from frame to frame. */
struct Scene {
    double phase = 0.0; /* moves the floor disc and the clock hand; period 1 */
};

/* The colour the scene shows in direction dir (camera frame, any length but not zero). */
Rgb sceneColour(const Scene& scene, const Vec3& dir);

/* An equidistant fisheye lens placed in a picture. */
struct FisheyeLens {
    double centerX = 640; /* picture position of the optical axis */
    double centerY = 480;
    double radius = 440; /* radius of the 90-degree circle, in pixels */
};

/* Picture position of direction dir. Returns false (and leaves px, py alone) when dir
 * lies more than 90 degrees off the axis or is zero. */
bool lensProject(const FisheyeLens& lens, const Vec3& dir, double* px, double* py);
/* Unit direction seen at picture position (px, py). Returns false outside the circle. */
bool lensUnproject(const FisheyeLens& lens, double px, double py, Vec3* dir);

/* One fisheye picture. */
struct FisheyeShot {
    int width = 1280;
    int height = 960;
    FisheyeLens lens;
    int supersample = 3; /* n x n samples per pixel, 1 ... 16 */
    int threads = 0;     /* 0: all cores */
};

Image renderFisheye(const Scene& scene, const FisheyeShot& shot);

/* A perspective view, described with the engine's options. */
struct ViewParams {
    int width = 640;
    int height = 480;
    double tilt = 0;   /* degrees */
    double pan = 0;    /* degrees */
    double rotate = 0; /* degrees */
    double zoom = 100; /* percent; 100 gives a 90-degree vertical field of view */
    int offsetX = 0;   /* output pixels */
    int offsetY = 0;
    bool upsideDown = false;    /* turn the view by 180 degrees */
    bool hemisphereOnly = true; /* black where the fisheye cannot see (> 90 degrees off axis) */
    int supersample = 4;        /* n x n samples per pixel, 1 ... 16 */
    int threads = 0;            /* 0: all cores */
};

/* Camera-frame direction (not normalised) of the continuous output point (x, y) of the
 * view, before any upside-down turn. Pixel (x, y) of the engine's output looks along
 * viewRay(x, y); the view's optical centre is pixel (width / 2, height / 2), rounded down. */
Vec3 viewRay(const ViewParams& view, double x, double y);

Image renderView(const Scene& scene, const ViewParams& view);

/* Peak signal-to-noise ratio of b against a over all bytes, in dB (infinity when equal);
 * a mask (one byte per pixel, non-zero = counted) limits the comparison. Returns a
 * negative value when the sizes differ or nothing is counted. */
double psnr(const Image& a, const Image& b, const std::vector<uint8_t>* mask = nullptr);

}  // namespace fishgen

#endif /* VCA_FISHGEN_H */
