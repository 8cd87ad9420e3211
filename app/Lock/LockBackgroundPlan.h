#pragma once
// What a lock window shows behind its panel, decided from the settings
// without drawing anything: which view, the blur's tier, opacity and veil,
// the colour, and where a picture lands when it fills a window. Also the
// box blur the blur view runs on its small copy of the screen, and the
// desktop picture's luminance cache. Pure; no Qt.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "Settings/LockSettingsTypes.h"

namespace tarnwick {

// The blur's three strengths, by the raw value each tier carries in the settings' history.
enum class BlurMaterial { underWindowBackground = 21, hudWindow = 13, fullScreenUI = 15 };

struct BlurLayers {
    BlurMaterial material = BlurMaterial::fullScreenUI;
    // How strongly the blurred screen is frosted (its colour washed out and
    // its tones drawn towards the tier's tint). Never a share of the sharp
    // screen: nothing of that is drawn at any level above 0.
    double alpha = 0;
    double veilAlpha = 0;  // of the black veil above the frosted picture
    int radius = 0;        // of the blur, in screen pixels
};

// None at level 0 or below: nothing is blurred and the screen shows as it was.
std::optional<BlurLayers> blurLayers(double level);

// The grey (0...1) each tier's frost draws the blurred screen towards: the
// lightest tier is milky, the middle one smoky, the strongest a neutral grey.
double frostTint(BlurMaterial material);

// Frosts blurred 32-bit pixels (`stride` bytes per row) in place: each colour
// is washed out towards its own grey and drawn towards the tier's tint, both
// in proportion to `layers.alpha`. The brightness stays close to the blurred
// screen's, so the tone shown before the picture and the foreground chosen
// for it still match.
void frost(std::span<std::uint8_t> pixels, int width, int height, int stride, const BlurLayers& layers);

// The settings one window build reads.
struct LockBackgroundSettings {
    BackgroundEffectKind kind = BackgroundEffectKind::blur;
    double blurLevel = 0.56;
    std::string colorID = "black";
    std::optional<BackgroundMediaKind> mediaKind;  // none counts as an image
    InputAppearanceMode inputMode = InputAppearanceMode::automatic;
};

struct LockBackgroundPlan {
    // screen: the screen as captured before the lock, sharp (transparent, or blur at level 0).
    enum class View { screen, blur, color, image, video };
    View view = View::color;
    std::optional<BlurLayers> blur;
    double red = 0, green = 0, blue = 0;  // the colour view's, 0...1
    std::filesystem::path media;          // the image or the video
};

// `media` is the file the lock's media access points at (none without access);
// `mediaExists` whether anything is at that path.
LockBackgroundPlan planBackground(const LockBackgroundSettings& settings,
                                  const std::optional<std::filesystem::path>& media, bool mediaExists);

// The desktop picture is measured only where it shows through.
bool samplesDesktop(const LockBackgroundSettings& settings);

// The contrast a foreground's faintest text (the date, the subtitle: every
// other text is at least as strong) keeps over a colour (0...1 per channel),
// drawn over it as the toolkit blends, channel by channel.
double faintestTextContrast(LockForegroundAppearance appearance, double red, double green, double blue);

// The automatic foreground over what the lock shows behind its panel: of the
// two, the one whose faintest text keeps the higher contrast over nearly all
// of it (all but the hardest 5 % of the pixels, so that a few stray ones do
// not decide). Over a flat colour the one that reads better there; its text
// keeps at least 3:1 over any grey. Light where nothing is shown.
LockForegroundAppearance readableForeground(double red, double green, double blue);
// Over 32-bit pixels as the toolkit keeps them (blue, green, red, then a
// byte left alone), `stride` bytes per row; every 4th pixel each way is looked at.
LockForegroundAppearance readableForeground(std::span<const std::uint8_t> pixels, int width, int height, int stride);

// Which of a foreground's colours a line of text is drawn in: the clock's
// time and the title in the primary one, the date and the subtitle in the
// secondary, fainter one. The badge's padlock is drawn in the primary one on
// the badge's disc, a faint wash of the same tone that stands between it and
// what is behind.
enum class LockTextRole { primary, secondary, badge };

// How one line of text is drawn over what stands behind its words: in which
// foreground, and how opaque a soft shade of the opposite tone (black behind
// light text, white behind dark) lies under it; 0 for none. Where text of the
// chosen foreground keeps 3:1 over nearly all of what is behind it, nothing
// lies under it; where no colour of text would (a line across a bright
// horizon, or across the edge of a light window on a dark desktop), the shade
// is as strong as it takes and no stronger.
struct LockLineLook {
    LockForegroundAppearance appearance = LockForegroundAppearance::light;
    double shade = 0;
    bool operator==(const LockLineLook&) const = default;
};
// The strongest shade: what is behind a line still shows through it.
inline constexpr double kStrongestLineShade = 0.85;
// Over 32-bit pixels as `readableForeground` takes them; every 2nd pixel each
// way is looked at, all but the hardest 2 % of them count.
// In the foreground that reads best there, or in the one given.
LockLineLook readableLine(std::span<const std::uint8_t> pixels, int width, int height, int stride, LockTextRole role,
                          std::optional<LockForegroundAppearance> in = std::nullopt);
// Over a flat colour (0...1 per channel).
LockLineLook readableLine(double red, double green, double blue, LockTextRole role,
                          std::optional<LockForegroundAppearance> in = std::nullopt);
// The contrast a line's text keeps over a colour (0...1 per channel) once
// its shade (and for the padlock, the badge's disc) is laid over that colour,
// drawn as the toolkit blends.
double lineContrast(const LockLineLook& look, LockTextRole role, double red, double green, double blue);

// The flat grey (0...1, as a pixel stores it) a window shows over the screen
// until the screen's picture is rendered: about as bright as that picture
// under its veil, judged from the desktop picture's luminance, so that the
// foreground chosen from the same figure reads on it. Without a figure, dark,
// or light for the dark foreground.
double pendingTone(std::optional<double> desktopLuminance, InputAppearanceMode mode,
                   const std::optional<BlurLayers>& layers);

// A colour as a pixel stores it, 0...1 per channel.
struct PixelColour {
    double red = 0, green = 0, blue = 0;
};
// The flat colour a window shows over the screen until its picture is
// rendered, from the mean of the copied screen's pixels under the window:
// frosted and veiled as the picture will be. A blur keeps the mean, and the
// frost and the veil treat every pixel alike, so the tone is about as bright
// as the picture that replaces it, and the foreground chosen over the tone is
// the one that stays.
PixelColour pendingTone(PixelColour meanPixel, const std::optional<BlurLayers>& layers);

struct FillRect {
    double x = 0, y = 0, width = 0, height = 0;
};
// The rectangle an image of `imageW` × `imageH` is drawn into so that it
// covers `boundsW` × `boundsH` with its aspect ratio kept, centred and cropped;
// none when either size is empty.
std::optional<FillRect> aspectFill(double boundsW, double boundsH, double imageW, double imageH);

// Three passes of a box blur of `radius` pixels over 32-bit pixels
// (`stride` bytes per row), which comes close to a Gaussian blur. Edges
// repeat their last pixel. A radius below 1 changes nothing.
void boxBlur(std::span<std::uint8_t> pixels, int width, int height, int stride, int radius);

}  // namespace tarnwick
