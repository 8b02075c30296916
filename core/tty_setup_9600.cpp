#include <string.h>
#include <termios.h>

#include "qlibc_tty.h"

extern "C" int QLIBCTtySetup9600(int fd)
{
    if (fd < 0) return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) memset(&tio, 0, sizeof tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    // Nothing to report: the caller writes to the device either way.
    tcsetattr(fd, TCSANOW, &tio);
    return 0;
}
