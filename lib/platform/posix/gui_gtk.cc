// The GUI backend with a display: GTK 3. The window is a fixed-size toplevel
// whose controls sit at the pixel positions the window's logic computed; the
// bar is drawn by hand with the sunken edge and the fill colours of the
// classic desktop scheme, so that it looks the same on every theme.
//
// This file is built as a shared module of its own (the only code of the
// launcher that links GTK) and loaded by gui_loader.cc when a window is about
// to be shown; its one entry point is NorvaneGtkGuiOpen below.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "lib/platform/gui.h"

namespace platform {
namespace {

// The classic frame: 3 px borders and a 22 px caption. GTK cannot size the
// window manager's frame, so the window asks for the client area that the
// outer size has under that frame; the layout then matches the reference one.
constexpr int32_t kFrameBorder = 3;
constexpr int32_t kCaptionHeight = 22;

struct Rgb {
  double r, g, b;
};
constexpr Rgb Color(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
constexpr Rgb kMenuColor = Color(240, 240, 240);        // window background
constexpr Rgb kShadowColor = Color(160, 160, 160);      // outer edge, top and left
constexpr Rgb kHighlightColor = Color(255, 255, 255);   // outer edge, bottom and right
constexpr Rgb kDarkShadowColor = Color(105, 105, 105);  // inner edge, top and left
constexpr Rgb kLightColor = Color(227, 227, 227);       // inner edge, bottom and right
constexpr Rgb kGrayTextColor = Color(109, 109, 109);    // the bar's fill

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate would make the text invalid for GTK
    }
    if (c == 0) continue;
    char buffer[6];
    const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buffer);
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

void SetColor(cairo_t* cr, const Rgb& color) {
  cairo_set_source_rgb(cr, color.r, color.g, color.b);
}

void FillRect(cairo_t* cr, const Rgb& color, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  SetColor(cr, color);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
}

// A sunken edge two pixels wide around (0, 0, width, height).
void DrawSunkenEdge(cairo_t* cr, int width, int height) {
  FillRect(cr, kShadowColor, 0, 0, width - 1, 1);
  FillRect(cr, kShadowColor, 0, 0, 1, height - 1);
  FillRect(cr, kHighlightColor, 0, height - 1, width, 1);
  FillRect(cr, kHighlightColor, width - 1, 0, 1, height);
  FillRect(cr, kDarkShadowColor, 1, 1, width - 3, 1);
  FillRect(cr, kDarkShadowColor, 1, 1, 1, height - 3);
  FillRect(cr, kLightColor, 1, height - 2, width - 2, 1);
  FillRect(cr, kLightColor, width - 2, 1, 1, height - 2);
}

// The error icon of message boxes: the theme's, or a red disc with a white
// cross where the theme has none.
GtkWidget* ErrorImage() {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme != nullptr && gtk_icon_theme_has_icon(theme, "dialog-error")) {
    return gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
  }
  constexpr int kSize = 48;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(surface);
  cairo_arc(cr, kSize / 2.0, kSize / 2.0, kSize / 2.0 - 2, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, 0.8, 0.0, 0.0);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 5);
  cairo_move_to(cr, 16, 16);
  cairo_line_to(cr, 32, 32);
  cairo_move_to(cr, 32, 16);
  cairo_line_to(cr, 16, 32);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GtkWidget* image = gtk_image_new_from_surface(surface);
  cairo_surface_destroy(surface);
  return image;
}

bool InitGtk() {
  static const bool ok = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_set_application_name("Norvane Smart Updater");
    return true;
  }();
  return ok;
}

// The look of every window of the program: the font of the controls and the
// background of the classic scheme; the button loses the theme's padding so
// that it fits its 27 px.
void InstallStyle(const std::u16string& family, int32_t cell_height) {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // The font height is the cell height of a line; the em size of the
  // metric-compatible faces is 2048/2288 of it.
  const double em = cell_height * 2048.0 / 2288.0;
  char size[32];
  g_ascii_formatd(size, sizeof size, "%.2f", em);
  const std::string css = "* { font-family: \"" + ToUtf8(family) + "\"; font-size: " + size +
                          "px; font-weight: normal; }\n"
                          "window.norvane, window.norvane fixed { background-color: #f0f0f0; }\n"
                          "window.norvane button { padding: 0 4px; min-height: 0; }\n";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

class GtkGuiWindow : public GuiWindow {
 public:
  GtkGuiWindow(const GuiWindowOptions& options, GuiHandler* handler) : handler_(handler) {
    InstallStyle(options.font_family, options.font_height);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "norvane");
    gtk_window_set_title(GTK_WINDOW(window_), ToUtf8(options.title).c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    if (options.icon_xpm != nullptr) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(options.icon_xpm));
      if (icon != nullptr) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
      }
    }
    client_width_ = options.outer_width - 2 * kFrameBorder;
    client_height_ = options.outer_height - kCaptionHeight - kFrameBorder;
    gtk_widget_set_size_request(window_, client_width_, client_height_);
    if (options.has_position) {
      gtk_window_set_gravity(GTK_WINDOW(window_), GDK_GRAVITY_NORTH_WEST);
      gtk_window_move(GTK_WINDOW(window_), options.x, options.y);
    } else {
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroySignal), this);

    const GuiLayout layout = handler_->Layout(client_width_, client_height_);
    bar_ = layout.progress_bar;
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed);

    MakeText(fixed, layout.status_label, options.status_text, options.font_height, &status_);
    MakeText(fixed, layout.speed_label, u"", options.font_height, &speed_);

    bar_area_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(bar_area_, bar_.width, bar_.height);
    gtk_fixed_put(GTK_FIXED(fixed), bar_area_, bar_.x, bar_.y);
    g_signal_connect(bar_area_, "draw", G_CALLBACK(OnDrawBar), this);

    button_ = gtk_button_new_with_label(ToUtf8(options.button_caption).c_str());
    // A caption longer than the button is cut, never widening the window.
    if (GtkWidget* caption = gtk_bin_get_child(GTK_BIN(button_)); GTK_IS_LABEL(caption)) {
      gtk_label_set_ellipsize(GTK_LABEL(caption), PANGO_ELLIPSIZE_END);
      gtk_label_set_max_width_chars(GTK_LABEL(caption), 1);
    }
    gtk_widget_set_size_request(button_, layout.button.width, layout.button.height);
    gtk_fixed_put(GTK_FIXED(fixed), button_, layout.button.x, layout.button.y);
    g_signal_connect(button_, "clicked", G_CALLBACK(OnClicked), this);

    gtk_widget_show_all(fixed);
    if (options.shown) {
      gtk_widget_show(window_);
      gtk_widget_grab_focus(button_);
    }
    timer_ = g_timeout_add(options.timer_period_ms, OnTimerSource, this);
  }

  ~GtkGuiWindow() override {
    Destroy();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  void SetStatusText(const std::u16string& text) override {
    if (alive_) SetText(&status_, text);
  }
  void SetSpeedText(const std::u16string& text) override {
    if (alive_) SetText(&speed_, text);
  }
  void SetButtonCaption(const std::u16string& text) override {
    if (!alive_) return;
    GtkWidget* caption = gtk_bin_get_child(GTK_BIN(button_));
    if (GTK_IS_LABEL(caption)) gtk_label_set_text(GTK_LABEL(caption), ToUtf8(text).c_str());
  }
  void InvalidateBar() override {
    if (alive_) gtk_widget_queue_draw(bar_area_);
  }
  void KillTimer() override {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
  }
  void Destroy() override {
    if (alive_) gtk_widget_destroy(window_);  // the destroy signal does the rest
  }
  bool exists() const override { return alive_; }

  int RunLoop() override {
    if (alive_) {
      loop_ = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(loop_);
    }
    return quit_code_;
  }

  GtkWidget* widget() { return alive_ ? window_ : nullptr; }

 private:
  // A static text: drawn into its rectangle, word-wrapped and cut at its
  // edges, so that a long file name never changes the window's size.
  struct TextArea {
    GtkWidget* widget = nullptr;
    std::string text;
    int32_t cell_height = 15;
  };

  static void MakeText(GtkWidget* fixed, const GuiRect& rect, const std::u16string& text,
                       int32_t cell_height, TextArea* area) {
    area->text = ToUtf8(text);
    area->cell_height = cell_height > 0 ? cell_height : 15;
    area->widget = gtk_drawing_area_new();
    // A fifth of a cell more at the bottom keeps the descenders of a last
    // line that just fits (the comma of "2441 KB, 25 KB/s"), so it does not
    // read as a full stop; the bar, put later, covers it under the status.
    gtk_widget_set_size_request(area->widget, rect.width, rect.height + area->cell_height / 5);
    gtk_fixed_put(GTK_FIXED(fixed), area->widget, rect.x, rect.y);
    g_signal_connect(area->widget, "draw", G_CALLBACK(OnDrawText), area);
  }

  static void SetText(TextArea* area, const std::u16string& text) {
    std::string utf8 = ToUtf8(text);
    if (utf8 == area->text) return;
    area->text = std::move(utf8);
    gtk_widget_queue_draw(area->widget);
  }

  static gboolean OnDrawText(GtkWidget* widget, cairo_t* cr, gpointer data) {
    const TextArea* area = static_cast<const TextArea*>(data);
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, area->text.c_str());
    pango_layout_set_width(layout, gtk_widget_get_allocated_width(widget) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // Lines a cell height apart, the first baseline at the cell's ascent, as
    // the reference rendering places them: with the font's own line gap the
    // second line of a 27 px label would lose the bottom of its digits.
    PangoContext* context = pango_layout_get_context(layout);
    PangoFontMetrics* metrics =
        pango_context_get_metrics(context, pango_context_get_font_description(context), nullptr);
    const double ascent = pango_font_metrics_get_ascent(metrics);
    const double descent = pango_font_metrics_get_descent(metrics);
    pango_font_metrics_unref(metrics);
    const int cell = area->cell_height;
    const int baseline = ascent + descent > 0
                             ? static_cast<int>(std::lround(cell * ascent / (ascent + descent)))
                             : cell;
    cairo_set_source_rgb(cr, 0, 0, 0);
    const int lines = pango_layout_get_line_count(layout);
    for (int i = 0; i < lines; ++i) {
      cairo_move_to(cr, 0, baseline + i * cell);
      pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout, i));
    }
    g_object_unref(layout);
    return TRUE;
  }

  static gboolean OnTimerSource(gpointer data) {
    auto* self = static_cast<GtkGuiWindow*>(data);
    if (self->timer_ == 0) return G_SOURCE_REMOVE;
    self->handler_->OnTimer();
    // The tick may have killed the timer or destroyed the window; the source
    // has then been removed already.
    return G_SOURCE_CONTINUE;
  }

  static void OnClicked(GtkButton*, gpointer data) {
    static_cast<GtkGuiWindow*>(data)->handler_->OnButton();
  }

  static gboolean OnDrawBar(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkGuiWindow*>(data);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    FillRect(cr, kMenuColor, 0, 0, width, height);
    DrawSunkenEdge(cr, width, height);
    const int inner_width = width - 4;
    const int filled = self->handler_->BarFillWidth(inner_width);
    FillRect(cr, kGrayTextColor, 2, 2, std::min(filled, inner_width), height - 4);
    return TRUE;
  }

  static void OnDestroySignal(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkGuiWindow*>(data);
    if (!self->alive_) return;
    self->alive_ = false;
    self->KillTimer();
    self->quit_code_ = self->handler_->OnDestroyed();
    if (self->loop_ != nullptr) g_main_loop_quit(self->loop_);
  }

  GuiHandler* handler_;
  GtkWidget* window_ = nullptr;
  TextArea status_;
  TextArea speed_;
  GtkWidget* bar_area_ = nullptr;
  GtkWidget* button_ = nullptr;
  GuiRect bar_;
  int32_t client_width_ = 0;
  int32_t client_height_ = 0;
  guint timer_ = 0;
  bool alive_ = true;
  int quit_code_ = 0;
  GMainLoop* loop_ = nullptr;
};

class GtkGui : public Gui {
 public:
  bool has_display() const override { return true; }

  bool WorkArea(int32_t* width, int32_t* height) override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) return false;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return false;
    *width = area.width;
    *height = area.height;
    return true;
  }

  std::unique_ptr<GuiWindow> CreateWindow(const GuiWindowOptions& options,
                                          GuiHandler* handler) override {
    return std::make_unique<GtkGuiWindow>(options, handler);
  }

  bool MessageBox(GuiWindow* owner, const std::u16string& text, const std::u16string& title,
                  GuiIcon icon) override {
    // The owner may be a window of the terminal backend (a hidden one).
    GtkWidget* parent = nullptr;
    if (auto* window = dynamic_cast<GtkGuiWindow*>(owner)) parent = window->widget();
    GtkWidget* dialog = gtk_message_dialog_new(
        parent ? GTK_WINDOW(parent) : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        icon == GuiIcon::kError ? GTK_MESSAGE_ERROR : GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
        ToUtf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), ToUtf8(title).c_str());
    if (icon == GuiIcon::kError) {
      // GTK 3 no longer shows the message type's icon by itself.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GtkWidget* image = ErrorImage();
      gtk_widget_show(image);
      gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // The owner may be destroyed while the box is open, and the box with it.
    g_object_ref(dialog);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return true;
  }
};

}  // namespace

}  // namespace platform

// The module's entry point: the GTK backend, or null when GTK cannot open a
// display or the caller was built against another interface. The result is
// owned by the caller; the module stays loaded for the rest of the process.
extern "C" __attribute__((visibility("default"))) platform::Gui* NorvaneGtkGuiOpen(
    uint32_t interface_version) {
  if (interface_version != platform::kGuiModuleInterface) return nullptr;
  if (!platform::InitGtk()) return nullptr;
  return new platform::GtkGui();
}
