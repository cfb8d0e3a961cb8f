// Writes the program's icon at the smaller sizes a desktop's icon theme
// looks for, from the 512-pixel logo, at build time:
//   yorv_icon_sizes <source.png> <output folder> <size>...
// Each size goes to <output folder>/<size>x<size>/yorv_messenger.png,
// scaled down with filtering (not stretched pixels) and kept square.

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

int fail(const QString& message)
{
    std::fprintf(stderr, "yorv_icon_sizes: %s\n", message.toLocal8Bit().constData());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return fail(QStringLiteral("usage: yorv_icon_sizes <source.png> <output folder> <size>..."));
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QImage logo(source);
    if (logo.isNull() || logo.width() != logo.height())
        return fail(QStringLiteral("%1 is no square picture").arg(source));
    const QImage rgba = logo.convertToFormat(QImage::Format_ARGB32_Premultiplied);

    const QDir output(QString::fromLocal8Bit(argv[2]));
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size <= 0 || size > rgba.width())
            return fail(QStringLiteral("%1 is no size below the source's").arg(QString::fromLocal8Bit(argv[i])));
        const QString folder = QStringLiteral("%1x%1").arg(size);
        if (!output.mkpath(folder))
            return fail(QStringLiteral("cannot make %1").arg(output.filePath(folder)));
        const QImage icon = rgba.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_ARGB32);
        const QString path = output.filePath(folder + QStringLiteral("/yorv_messenger.png"));
        if (!icon.save(path, "PNG"))
            return fail(QStringLiteral("cannot write %1").arg(path));
    }
    return EXIT_SUCCESS;
}
