// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
// A small window that runs one command as root: a Run button, a password
// dialog that comes only when the super-user command asks (and says so when
// a password was wrong), the output as it comes, and a Cancel button. The
// output is also copied to standard output, and the outcome said there in
// one line, so that the program can be logged or driven from a script.
//
//     servicewindow                          # systemctl restart cups
//     servicewindow -- apt-get update
//     servicewindow --user alice -- ls -l /home/alice

#include <VeltoSu/job.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

// Asks for the password of one request; the answer goes to the job.
class PasswordDialog : public QDialog
{
public:
    PasswordDialog(QWidget *parent, const QByteArray &prompt, bool previousFailed)
        : QDialog(parent)
    {
        setWindowTitle(QStringLiteral("Password"));
        auto *layout = new QVBoxLayout(this);
        if (previousFailed) {
            layout->addWidget(new QLabel(QStringLiteral("Sorry, that password was wrong. Try again.")));
        }
        // The prompt is the super-user command's own ("[sudo] password for alice: ").
        layout->addWidget(new QLabel(QString::fromLocal8Bit(prompt.trimmed())));
        m_field = new QLineEdit;
        m_field->setEchoMode(QLineEdit::Password);
        m_field->setAccessibleName(QStringLiteral("password"));
        layout->addWidget(m_field);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }

    QByteArray password() const { return m_field->text().toLocal8Bit(); }

    // Nothing of the password is left in the field once it has been taken.
    void clear() { m_field->clear(); }

private:
    QLineEdit *m_field;
};

class ServiceWindow : public QWidget
{
public:
    ServiceWindow(const QByteArray &user, const QList<QByteArray> &command)
        : m_command(command)
    {
        setWindowTitle(QStringLiteral("Run as %1").arg(QString::fromLocal8Bit(user)));
        auto *layout = new QVBoxLayout(this);
        QStringList shown;
        for (const QByteArray &word : command) {
            shown << QString::fromLocal8Bit(word);
        }
        layout->addWidget(new QLabel(shown.join(QLatin1Char(' '))));
        m_output = new QPlainTextEdit;
        m_output->setReadOnly(true);
        m_output->setAccessibleName(QStringLiteral("output"));
        layout->addWidget(m_output);
        m_status = new QLabel(QStringLiteral("Ready."));
        layout->addWidget(m_status);
        m_run = new QPushButton(QStringLiteral("&Run"));
        m_run->setDefault(true);
        m_cancel = new QPushButton(QStringLiteral("&Cancel"));
        m_cancel->setEnabled(false);
        layout->addWidget(m_run);
        layout->addWidget(m_cancel);
        resize(480, 320);

        m_job.setUser(user);
        m_job.setProgram(command.value(0));
        m_job.setArguments(command.mid(1));
        connect(m_run, &QPushButton::clicked, this, &ServiceWindow::run);
        connect(m_cancel, &QPushButton::clicked, &m_job, &VeltoSu::Job::cancel);
        connect(&m_job, &VeltoSu::Job::passwordRequested, this, &ServiceWindow::askPassword);
        connect(&m_job, &VeltoSu::Job::started, this, [this] { m_status->setText(QStringLiteral("Running...")); });
        connect(&m_job, &VeltoSu::Job::readyReadStandardOutput, this, &ServiceWindow::showOutput);
        connect(&m_job, &VeltoSu::Job::finished, this, [this](int status) {
            showOutput();
            say(QStringLiteral("Finished with exit status %1.").arg(status));
        });
        connect(&m_job, &VeltoSu::Job::failed, this, [this] {
            showOutput();
            say(QStringLiteral("Failed: %1.").arg(m_job.errorString()));
        });
    }

private:
    void run()
    {
        m_output->clear();
        m_run->setEnabled(false);
        m_cancel->setEnabled(true);
        m_status->setText(QStringLiteral("Starting..."));
        m_job.start();
    }

    // open(), not exec(): the event loop goes on while the dialog waits.
    void askPassword(const QByteArray &prompt, bool previousFailed)
    {
        auto *dialog = new PasswordDialog(this, prompt, previousFailed);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
            if (result == QDialog::Accepted) {
                m_job.setPassword(dialog->password());
            } else {
                m_job.cancel();
            }
            dialog->clear();
        });
        dialog->open();
    }

    void showOutput()
    {
        const QByteArray output = m_job.readAllStandardOutput();
        if (output.isEmpty()) {
            return;
        }
        std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
        std::fflush(stdout);
        m_output->moveCursor(QTextCursor::End);
        m_output->insertPlainText(QString::fromLocal8Bit(output));
    }

    void say(const QString &outcome)
    {
        m_status->setText(outcome);
        std::printf("%s\n", qPrintable(outcome));
        std::fflush(stdout);
        m_run->setEnabled(true);
        m_cancel->setEnabled(false);
    }

    const QList<QByteArray> m_command;
    VeltoSu::Job m_job;
    QPlainTextEdit *m_output;
    QLabel *m_status;
    QPushButton *m_run;
    QPushButton *m_cancel;
};

}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("servicewindow"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Runs a command as root (or --user) from a window."));
    parser.addHelpOption();
    const QCommandLineOption userOption(QStringLiteral("user"), QStringLiteral("Run as <user>."),
                                        QStringLiteral("user"), QStringLiteral("root"));
    parser.addOption(userOption);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("The program and its arguments."),
                                 QStringLiteral("[-- program [argument...]]"));
    parser.process(app);

    QList<QByteArray> command;
    const QStringList words = parser.positionalArguments();
    for (const QString &word : words) {
        command << word.toLocal8Bit();
    }
    if (command.isEmpty()) {
        command = {"systemctl", "restart", "cups"};
    }
    ServiceWindow window(parser.value(userOption).toLocal8Bit(), command);
    window.show();
    return app.exec();
}
