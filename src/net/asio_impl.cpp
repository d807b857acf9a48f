// The one translation unit that compiles Asio, Asio's SSL layer and Beast (and Boost.URL where no
// compiled Boost.URL library is at hand: the Windows build).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#ifdef LOOMLINK_URL_SOURCE
#include <boost/url/src.hpp>
#endif
