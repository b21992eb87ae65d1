/*
 * Builds a throwaway signing setup with the openssl command-line tool in one temporary folder: a
 * self-signed root, then a publisher and an impostor leaf issued under it with the code-signing
 * extensions in leaf.ext. Every tool runs with that folder as its working directory, which is why
 * the file names passed to it are relative. create() must succeed first: writeSignedFile needs the
 * keys and certificates it leaves there, and pin() stays empty until then. writeSignedFile writes
 * minimalPeFile() into the folder and has osslsigncode sign it into the caller's path.
 */
#include "support/test_publisher.h"

#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>

namespace korvane::test {

namespace {

// Each external tool gets at most a minute; one still running then is killed.
constexpr int TOOL_LIMIT_MS = 60000;
constexpr int FILE_ALIGNMENT = 0x200;
constexpr int SECTION_ALIGNMENT = 0x1000;

// Writes value least significant byte first, the order PE headers store fields in.
void put16(QByteArray& bytes, int offset, quint16 value)
{
    for (int i = 0; i < 2; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

void put32(QByteArray& bytes, int offset, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

} // namespace

QByteArray minimalPeFile()
{
    // DOS header pointing at the PE header at 0x40, the COFF header, a PE32 optional header with
    // all sixteen data directories, one code section holding a single "ret".
    QByteArray pe(2 * FILE_ALIGNMENT, '\0');
    // Two file-alignment blocks, 0x400 bytes: the headers fill the first and the section's raw
    // data the second, which is why the headers size and the raw offset are both FILE_ALIGNMENT.
    pe[0] = 'M';
    pe[1] = 'Z';
    const int peHeader = 0x40;
    // The DOS header's field at 0x3C holds the offset of the PE signature.
    put32(pe, 0x3C, peHeader);
    // Replacing four bytes with four keeps the array's size; the signature is followed by two zero
    // bytes.
    pe.replace(peHeader, 4, QByteArray("PE\0\0", 4));
    const int coff = peHeader + 4;
    put16(pe, coff, 0x14C);      // i386
    put16(pe, coff + 2, 1);      // one section
    put16(pe, coff + 16, 0xE0);  // optional header size
    put16(pe, coff + 18, 0x102); // executable, 32-bit
    const int optional = coff + 20;
    put16(pe, optional, 0x10B); // PE32
    put32(pe, optional + 4, FILE_ALIGNMENT);
    put32(pe, optional + 16, SECTION_ALIGNMENT); // entry point
    put32(pe, optional + 20, SECTION_ALIGNMENT); // base of code
    put32(pe, optional + 24, SECTION_ALIGNMENT); // base of data
    put32(pe, optional + 28, 0x400000);          // image base
    put32(pe, optional + 32, SECTION_ALIGNMENT);
    put32(pe, optional + 36, FILE_ALIGNMENT);
    put16(pe, optional + 40, 6);                     // operating system version
    put16(pe, optional + 48, 6);                     // subsystem version
    put32(pe, optional + 56, 2 * SECTION_ALIGNMENT); // image size
    put32(pe, optional + 60, FILE_ALIGNMENT);        // headers size
    put16(pe, optional + 68, 2);                     // GUI subsystem
    put32(pe, optional + 72, 0x100000);
    put32(pe, optional + 76, SECTION_ALIGNMENT);
    put32(pe, optional + 80, 0x100000);
    put32(pe, optional + 84, SECTION_ALIGNMENT);
    put32(pe, optional + 92, 16); // data directories
    // The section table follows the optional header directly, at the 0xE0 bytes written as its
    // size above.
    const int section = optional + 0xE0;
    pe.replace(section, 5, QByteArray(".text"));
    put32(pe, section + 8, SECTION_ALIGNMENT);  // virtual size
    put32(pe, section + 12, SECTION_ALIGNMENT); // virtual address
    put32(pe, section + 16, FILE_ALIGNMENT);    // raw size
    put32(pe, section + 20, FILE_ALIGNMENT);    // raw offset
    put32(pe, section + 36, 0x60000020);        // code, executable, readable
    // The code byte sits at the section's raw offset, which maps to the virtual address used as
    // the entry point.
    pe[FILE_ALIGNMENT] = char(0xC3);
    return pe;
}

TestPublisher::TestPublisher() = default;

QString TestPublisher::caPath() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

// Succeeds only on a normal exit with code 0; on failure m_error holds the command line and
// everything the tool printed, output and errors merged.
bool TestPublisher::run(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.setWorkingDirectory(m_dir.path());
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    const bool finished = tool.waitForFinished(TOOL_LIMIT_MS);
    if (finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
        return true;
    // A tool that outlived TOOL_LIMIT_MS is killed before its partial output is read into the
    // error.
    if (!finished)
        tool.kill();
    m_error = QStringLiteral("%1 %2 failed: %3")
                  .arg(program, arguments.join(' '), QString::fromUtf8(tool.readAll()));
    return false;
}

// Makes a fresh RSA key and request for stem, then has the root in ca.pem and ca.key issue a
// two-day certificate with leaf.ext's extensions. Both leaves share one subject; the serial comes
// from the stem's hash masked to 31 bits, so it is never negative.
bool TestPublisher::makeLeaf(const QString& stem)
{
    const QString openssl = QStringLiteral("openssl");
    return run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", stem + ".key", "-out",
                         stem + ".csr", "-subj", "/CN=Korvane Publisher"}) &&
           run(openssl, {"x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                         "-set_serial", QString::number(qHash(stem) & 0x7FFFFFFF), "-out",
                         stem + ".pem", "-days", "2", "-extfile", "leaf.ext"});
}

bool TestPublisher::create()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("No temporary folder");
        return false;
    }
    // leaf.ext must exist before makeLeaf, whose x509 step reads it.
    QFile extensions(m_dir.filePath(QStringLiteral("leaf.ext")));
    if (!extensions.open(QIODevice::WriteOnly) ||
        extensions.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                         "extendedKeyUsage=codeSigning\n") <= 0) {
        m_error = QStringLiteral("Cannot write the certificate extensions");
        return false;
    }
    extensions.close();
    // The root comes first because both leaves are issued from its files; the first failing step
    // stops the chain, leaving run's message in m_error.
    if (!run(QStringLiteral("openssl"),
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
              "ca.pem", "-days", "2", "-subj", "/CN=Korvane Test Root", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) ||
        !makeLeaf(QStringLiteral("publisher")) || !makeLeaf(QStringLiteral("impostor")))
        return false;
    const QList<QSslCertificate> leaf =
        QSslCertificate::fromPath(m_dir.filePath(QStringLiteral("publisher.pem")));
    if (leaf.size() != 1) {
        m_error = QStringLiteral("The publisher's certificate cannot be read");
        return false;
    }
    // Only the publisher's certificate is pinned; the impostor's digest differs, although both
    // chain to the same root.
    m_pin = QString::fromLatin1(leaf.first().digest(QCryptographicHash::Sha256).toHex());
    return true;
}

void TestPublisher::exportEnvironment() const
{
    // Set on this process, so programs started afterwards inherit both values.
    qputenv("KORVANE_PUBLISHER_CERT_SHA256", m_pin.toLatin1());
    qputenv("KORVANE_SIGNING_CA", caPath().toLocal8Bit());
}

bool TestPublisher::writeSignedFile(const QString& path, Signer signer)
{
    // The unsigned program is rewritten in the publisher's folder on every call.
    const QString unsignedPath = m_dir.filePath(QStringLiteral("unsigned.exe"));
    QFile file(unsignedPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(minimalPeFile()) <= 0) {
        m_error = QStringLiteral("Cannot write %1").arg(unsignedPath);
        return false;
    }
    file.close();
    const QString stem =
        signer == Signer::Publisher ? QStringLiteral("publisher") : QStringLiteral("impostor");
    // Removed first, so that after a failed signing no earlier file remains at path.
    QFile::remove(path);
    return run(QStringLiteral("/usr/bin/osslsigncode"),
               {"sign", "-certs", stem + ".pem", "-key", stem + ".key", "-h", "sha256", "-in",
                unsignedPath, "-out", path});
}

} // namespace korvane::test
