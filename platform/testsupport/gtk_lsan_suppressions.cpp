// Font and type-system caches of fontconfig, Pango and GLib, and the
// display connections of GTK, X, D-Bus, Mesa and WebKit, live until the
// process ends by design; the leak checker is told not to report them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libgdk_pixbuf-2.0.so\n"
           "leak:libcairo.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libatk\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libsoup-3.0.so\n"
           "leak:libdbus-1.so\n"
           "leak:libX11.so\n"
           "leak:libXext.so\n"
           "leak:libXi.so\n"
           "leak:libEGL\n"
           "leak:libGL\n"
           "leak:libepoxy.so\n"
           "leak:swrast_dri.so\n";
}
