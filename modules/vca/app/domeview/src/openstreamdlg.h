/*
 * openstreamdlg.h - TfrmOpenStream, the Open Stream dialog: camera address, port, user
 * name, password and the stream's path.
 *
 * One dialog object lives for the whole run (frmOpenStream), hidden between uses, so its
 * edits and fields keep their values from one use to the next. RunDialog shows it modally
 * and, on OK, copies the edits into the fields. The address may be a whole http:// or
 * rtsp:// address (which then names port and path itself). The password edit starts with
 * the value of the start-up setting DOMEVIEW_STREAM_PASSWORD (empty when it is not set); no
 * password is built in. The path starts with FEEDRA_STREAM_PATH, else "/video.mjpg".
 */
#ifndef DOMEVIEW_OPENSTREAMDLG_H
#define DOMEVIEW_OPENSTREAMDLG_H

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Ui {
class TfrmOpenStream;
}
class QLineEdit;
class QPushButton;

// Strict text-to-integer conversion: optional leading blanks, an optional sign, then
// decimal digits or a hexadecimal number ("$1F", "0x1F"), nothing after, within 32 bits.
// Nothing for any other text.
std::optional<int32_t> StrToInt(const QString& sText);
// The message for a text that is not an integer: "'<text>' is not a valid integer value".
QString NotAnIntegerText(const QString& sText);

// Name of the start-up setting that prefills the password edit.
inline constexpr const char* kStreamPasswordSetting = "DOMEVIEW_STREAM_PASSWORD";
// Name of the setting that prefills the path edit.
inline constexpr const char* kStreamPathSetting = "FEEDRA_STREAM_PATH";

class TfrmOpenStream : public QDialog {
    Q_OBJECT
public:
    explicit TfrmOpenStream(QWidget* pParent = nullptr);
    ~TfrmOpenStream() override;

    // Shows the dialog modally; on OK copies the edits into the fields and returns true. A
    // port that is not an integer keeps the port, leaves its message in ErrorText() and
    // returns false after the address was copied.
    bool RunDialog();
    QString ErrorText() const { return m_sError; }

    // The address and path taken at the last OK.
    QString Host() const { return m_sHost; }
    QString Path() const { return m_sPath; }

    // The modal run, replaceable by tests: returns the modal result (1 OK, 2 Cancel).
    std::function<int()> ShowModal;

    // Fields: NUL-terminated, within their sizes. m_szIPAddress holds the first 15 bytes of
    // the address; Host() holds all of it.
    char m_szIPAddress[16] = {};
    uint16_t m_wPort = 0;
    char m_szUserName[80] = {};
    char m_szPassword[80] = {};

protected:
    void showEvent(QShowEvent* e) override;

private:
    std::unique_ptr<Ui::TfrmOpenStream> m_pUi;
    QString m_sHost;
    QString m_sPath;
    QString m_sError;
};

// The program's one Open Stream dialog (created at start-up, lives for the run).
extern TfrmOpenStream* frmOpenStream;

// Creates the hidden Open Stream dialog for the whole run, owned by pOwner (once).
void CreateOpenStreamDialog(QWidget* pOwner);

#endif
