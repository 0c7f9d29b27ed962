#include "kernel/src/guide/texts.h"

namespace vemor::guide::texts {

const Language es{
    "es",
    R"guide(=== prompt ===
¿Cómo te pongo en marcha?
=== reply ===
Estás en el modo de demostración: en lugar de un Agente real, lees una respuesta preparada de antemano.

Mientras tanto, echa un vistazo. En **Documentos** encontrarás el `README.md` del proyecto de demostración y la carpeta `docs/`, con explicaciones breves de cómo funciona vemor. En **Proyecto** están sus **Pruebas**, **Explicaciones** y **Tareas**. Todo es contenido de ejemplo, pero muestra lo que vemor hace con un proyecto real.

Cuatro pasos para ponerlo en marcha de verdad:

1. **Instala vemor** en el ordenador donde está tu proyecto. La aplicación de escritorio se descarga desde la web de vemor.
2. **Instala Claude Code** e inicia sesión con `claude auth login`. El Agente se ejecuta en el ordenador, así que es ahí donde inicia sesión, no en el móvil.
3. **Comprueba la sesión**: `claude auth status` debe responder `"loggedIn": true`.
4. **Inicia el Servidor** desde la aplicación de escritorio y vincúlalo: escanea con este móvil el código QR que aparece. El código vale durante diez minutos y solo se puede usar una vez.

¿Prefieres la terminal? Ejecuta `vemor-server start` en la carpeta del proyecto; el primer arranque muestra el código, y `vemor-server pair` genera uno nuevo siempre que lo necesites.

En cuanto haya un Servidor conectado, tu propio proyecto ocupará el lugar de esta guía: sus Conversaciones, Documentos y Tareas, con el Agente trabajando en tu ordenador.
=== summary ===
Bienvenido a vemor
=== turn ===
Modo de demostración
=== no-server ===
Estás en el modo de demostración: la aplicación aún no está conectada a ningún Servidor, así que esta respuesta se preparó de antemano.

Para trabajar con el Agente en tu propio proyecto:

1. **Instala vemor** en el ordenador donde está tu proyecto. La aplicación de escritorio se descarga desde la web de vemor.
2. **Instala Claude Code** e inicia sesión con `claude auth login`.
3. **Comprueba la sesión**: `claude auth status` debe responder `"loggedIn": true`.
4. **Inicia el Servidor** desde la aplicación de escritorio y vincúlalo: escanea con este móvil el código QR que aparece.

**Cómo funciona la conexión.** Cuando el móvil y el ordenador están en la misma red, la aplicación se comunica directamente con el Servidor. Desde cualquier otro lugar, la conexión pasa por el Servicio de Retransmisión, que se limita a reenviar los datos: solo ve bytes cifrados, nunca tu código ni tus Conversaciones. El tráfico a través del Servicio de Retransmisión tiene un límite diario, por eso las imágenes solo se descargan cuando las abres.
=== not-logged-in ===
Estás en el modo de demostración: el Servidor está en marcha, pero Claude Code no ha iniciado sesión en el ordenador, así que esta respuesta se preparó de antemano.

Tres pasos en el ordenador donde está el Servidor:

1. **Inicia sesión** con `claude auth login`. Si aún no tienes Claude Code instalado, instálalo primero.
2. **Compruébalo** con `claude auth status`; debe responder `"loggedIn": true`. También sirve una clave de API en la variable `ANTHROPIC_API_KEY`, siempre que el Servidor se ejecute en el mismo entorno.
3. **Reinicia el Servidor**: lee el estado de la sesión al arrancar.

Encontrarás los detalles en `docs/login.md`, dentro de Documentos.
)guide",
    R"guide(# Cómo funciona todo esto

En vemor colaboran tres piezas, y cada una tiene un único cometido.

## El Agente

El Agente es Claude Code. Se ejecuta en tu ordenador, dentro del proyecto, con acceso a sus archivos y herramientas. No conserva memoria de una ejecución a otra: todo lo que necesita saber sobre una Conversación lo recibe del Servidor con cada Prompt.

## El Servidor

El Servidor guarda las Conversaciones. Arranca el Agente, le entrega tus Prompts y convierte todo lo que hace el Agente (texto, ejecuciones de herramientas, preguntas que esperan tu aprobación) en eventos. Almacena cada evento antes de enviarlo, de modo que un móvil que se haya quedado sin conexión pueda ponerse al día con todo lo que se perdió.

## El móvil

El móvil muestra y controla. Presenta las Conversaciones, envía Prompts y aprobaciones, y guarda una copia de los Documentos para que puedas leerlos sin conexión. Nunca escribe un archivo por su cuenta: todo cambio pasa por el Servidor.

## Por qué está construido así

El trabajo se hace donde está el código, y su registro se guarda en un solo lugar. El móvil puede apagarse, quedarse sin cobertura o sustituirse por otro, y no se pierde nada.
)guide",
    R"guide(# Iniciar sesión con el Agente

El Agente es Claude Code, y se ejecuta en el ordenador donde está el Servidor. Es ahí donde inicia sesión.

## Cómo iniciar sesión

1. Abre una terminal en el ordenador y ejecuta `claude auth login`. Sigue las instrucciones; el inicio de sesión continúa en el navegador.
2. Comprueba el resultado con `claude auth status`. Debe responder `"loggedIn": true`.
3. Reinicia el Servidor. Lee el estado de la sesión al arrancar, así que un inicio de sesión hecho mientras está en marcha no lo verá hasta el siguiente arranque.

## Una clave de API en lugar de una suscripción

En lugar de iniciar sesión, puedes darle a Claude Code una clave de API en la variable de entorno `ANTHROPIC_API_KEY`. En ese caso, el Servidor debe ejecutarse en el mismo entorno, para que el Agente que arranca también vea la variable.

## Por qué el Servidor no gestiona la cuenta

La cuenta es un asunto entre tú y Anthropic. El Servidor se limita a arrancar Claude Code: nunca ve tu contraseña ni guarda ninguna clave propia. Así hay un único inicio de sesión, en un único lugar y bajo tu control.
)guide",
    R"guide(# Las pestañas de la aplicación

## Conversación

Aquí hablas con el Agente. Escribe un Prompt, adjunta imágenes o archivos y sigue la respuesta a medida que llega. El botón `+` activa el modo de planificación: el Agente propone primero un plan y espera antes de cambiar nada.

## Documentos

Una réplica de los documentos del proyecto. El Markdown se muestra con formato, y los archivos `.md` se pueden editar directamente en el móvil; el cambio se escribe a través del Servidor.

## Proyecto

Una vista general del proyecto en tres apartados: **Pruebas**, con los resultados de las últimas ejecuciones; **Git**, con los cambios, las ramas y el historial; y **Explicaciones** sobre cómo encaja todo.

## Vista previa

Abre la aplicación web que estás desarrollando, tal como se ejecuta en el ordenador, sin publicarla en ninguna parte.

## Ajustes

La vinculación, el Agente y su inicio de sesión, el idioma y todo lo demás que la aplicación te permite configurar.
)guide",
    R"guide(# El camino de un encargo

vemor tiene tres partes.

```mermaid
flowchart LR
    Phone[Móvil] <--> Relay[Servicio de Retransmisión]
    Relay <--> Server[Servidor en el ordenador]
    Phone <-. misma red .-> Server
    Server --> Agent[Agente en el proyecto]
```

- **El móvil** muestra las Conversaciones y los Documentos y envía tus Prompts.
- **El Servidor** se ejecuta en el ordenador donde está el proyecto. Arranca el Agente, registra todo lo que hace y se lo envía al móvil.
- **El Servicio de Retransmisión** conecta el móvil y el Servidor cuando no están en la misma red. Solo reenvía datos cifrados.

## Cinco pasos del Prompt al archivo escrito

1. Escribes un Prompt en la aplicación y lo envías.
2. El Servidor lo guarda en la Conversación y se lo entrega al Agente.
3. El Agente trabaja en el proyecto: lee archivos, ejecuta herramientas y pide tu aprobación cuando la necesita.
4. Cada paso llega al móvil como un evento, y puedes seguirlo en directo.
5. El Agente escribe el archivo, el Servidor registra el cambio y la nueva versión aparece en Documentos.
)guide",
    R"guide(# Por qué el Agente se ejecuta en el ordenador

Para trabajar con un repositorio hace falta el repositorio: sus archivos, su historial, sus pruebas y las herramientas con las que se compila. Por eso el Agente se ejecuta en tu ordenador, dentro del propio proyecto, y no en el móvil.

Por el mismo motivo, también inicia sesión ahí. Nunca introduces una contraseña ni una clave de API en el móvil; el móvil solo envía Prompts y muestra lo que ocurre.

Y como el Agente no vive en la aplicación, sigue trabajando aunque cierres la aplicación o te quedes sin cobertura. Cuando vuelves, ves todo lo que ha pasado mientras tanto.
)guide",
    R"guide(# Cuánto cuestan los datos

Una conexión directa dentro de la misma red no cuesta nada: el móvil y el Servidor se comunican directamente, sin intermediarios.

Fuera de esa red, los datos pasan por el Servicio de Retransmisión, que tiene un límite diario. vemor está pensado para ello: la réplica de Documentos envía por adelantado los árboles de directorios y los textos, porque ocupan poco y los necesitas enseguida, mientras que las imágenes solo viajan cuando las abres. Tras una reconexión, solo se envía lo que ha cambiado, no todo otra vez.
)guide",
    R"guide(=== how-it-all-works ===
Cómo funciona todo esto
=== agent-on-computer ===
Por qué el Agente se ejecuta en el ordenador
=== data ===
Cuánto cuestan los datos
=== login ===
Iniciar sesión con el Agente
=== tabs ===
Las pestañas de la aplicación
=== path ===
El camino de un encargo
)guide",
};

}  // namespace vemor::guide::texts
