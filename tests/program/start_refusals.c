// Preloaded into the program by the start-up tests to refuse, on request, what it needs to
// start. LUMRA_REFUSE names what is refused, comma-separated:
//   stack  creating a thread whose stack was asked to be 8 MiB fails with EAGAIN (threads
//          that keep the default stack size, of the same size, start as usual)
//   tray   loading an application-indicator library fails
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static int refused(const char* what) {
  const char* list = getenv("LUMRA_REFUSE");
  return list != NULL && strstr(list, what) != NULL;
}

// Attributes whose stack size was set to 8 MiB, until they are destroyed.
static const pthread_attr_t* marked[16];
static pthread_mutex_t marked_lock = PTHREAD_MUTEX_INITIALIZER;

static int is_marked(const pthread_attr_t* attr, int forget) {
  int found = 0;
  pthread_mutex_lock(&marked_lock);
  for (size_t i = 0; i < sizeof marked / sizeof marked[0]; ++i) {
    if (marked[i] == attr) {
      found = 1;
      if (forget) marked[i] = NULL;
    }
  }
  pthread_mutex_unlock(&marked_lock);
  return found;
}

int pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) {
  int (*next)(pthread_attr_t*, size_t) =
      (int (*)(pthread_attr_t*, size_t))dlsym(RTLD_NEXT, "pthread_attr_setstacksize");
  int rc = next(attr, size);
  if (rc == 0 && size == 8u * 1024u * 1024u && refused("stack")) {
    pthread_mutex_lock(&marked_lock);
    for (size_t i = 0; i < sizeof marked / sizeof marked[0]; ++i) {
      if (marked[i] == NULL) {
        marked[i] = attr;
        break;
      }
    }
    pthread_mutex_unlock(&marked_lock);
  }
  return rc;
}

int pthread_attr_destroy(pthread_attr_t* attr) {
  int (*next)(pthread_attr_t*) = (int (*)(pthread_attr_t*))dlsym(RTLD_NEXT, "pthread_attr_destroy");
  is_marked(attr, 1);
  return next(attr);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  if (attr != NULL && is_marked(attr, 0)) return EAGAIN;
  int (*next)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) =
      (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT,
                                                                                 "pthread_create");
  return next(thread, attr, start, arg);
}

void* dlopen(const char* file, int mode) {
  if (file != NULL && refused("tray") && strstr(file, "appindicator") != NULL) return NULL;
  void* (*next)(const char*, int) = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  return next(file, mode);
}
