// The preview page's entry: the scene, its controls and the page elements
// around the walk of logic.mjs. Bundled with three.js into one classic script.
import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';

import {
  PreviewWalk,
  checkRequiredExtensions,
  decodersNeeded,
  fitCamera,
  folderOf,
  gltfDocument,
  loaderFailureText,
  platformText,
  previewTarget,
  replaceDataUris,
  startPreview,
} from './logic.mjs';

const byId = (id) => document.getElementById(id);
const viewport = byId('viewport');
const toolbar = byId('toolbar');
const title = byId('title');
const status = byId('status');
const message = byId('message');

const renderer = new THREE.WebGLRenderer({ antialias: true, alpha: false });
renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
renderer.setClearColor(0x171918, 1);
renderer.outputColorSpace = THREE.SRGBColorSpace;
renderer.toneMapping = THREE.ACESFilmicToneMapping;
renderer.toneMappingExposure = 1.05;
viewport.appendChild(renderer.domElement);

const scene = new THREE.Scene();
const contentRoot = new THREE.Group();
scene.add(contentRoot);
scene.add(new THREE.HemisphereLight(0xf7fff9, 0x313934, 2.2));
const sun = new THREE.DirectionalLight(0xffffff, 2.4);
sun.position.set(4, 7, 5);
scene.add(sun);
const grid = new THREE.GridHelper(20, 20, 0x56615a, 0x303632);
grid.material.opacity = 0.42;
grid.material.transparent = true;
scene.add(grid);

const camera = new THREE.PerspectiveCamera(45, 1, 0.01, 1e9);
camera.position.set(6, 5, 7);
const controls = new OrbitControls(camera, renderer.domElement);
controls.enableDamping = true;
controls.dampingFactor = 0.08;
controls.screenSpacePanning = true;
controls.target.set(0, 0, 0);

const loader = new GLTFLoader();
loader.setCrossOrigin('anonymous');

// The decoders, each set up on the first result that needs it: their code
// runs and their WebAssembly is fetched from the embedded files only then.
const DECODER_FOLDER = '/vendor/three';
const decoderSetups = {
  async draco() {
    const { DRACOLoader } = await import('three/examples/jsm/loaders/DRACOLoader.js');
    loader.setDRACOLoader(new DRACOLoader().setDecoderPath(`${DECODER_FOLDER}/draco/`));
  },
  async meshopt() {
    const { MeshoptDecoder } = await import('three/examples/jsm/libs/meshopt_decoder.module.js');
    await MeshoptDecoder.ready;
    // Its failures name neither the decoder nor the stream: said here.
    const undecodable = () => {
      throw new Error('无法解码 meshopt 压缩的网格');
    };
    loader.setMeshoptDecoder({
      supported: MeshoptDecoder.supported,
      ready: MeshoptDecoder.ready,
      decodeGltfBufferAsync: (...args) => MeshoptDecoder.decodeGltfBufferAsync(...args).catch(undecodable),
    });
  },
  async ktx2() {
    const { KTX2Loader } = await import('three/examples/jsm/loaders/KTX2Loader.js');
    loader.setKTX2Loader(new KTX2Loader().setTranscoderPath(`${DECODER_FOLDER}/basis/`).detectSupport(renderer));
  },
};
const decoderNames = { draco: 'Draco', meshopt: 'meshopt', ktx2: 'KTX2' };
const decodersReady = new Map();

function decoder(name) {
  if (!decodersReady.has(name)) {
    decodersReady.set(name, decoderSetups[name]().catch(() => {
      decodersReady.delete(name);
      throw new Error(`无法启用 ${decoderNames[name]} 解码器`);
    }));
  }
  return decodersReady.get(name);
}

// A glb's or a glTF file's scene. Buffers and images embedded as data:
// addresses are handed to the loader as blob: addresses of their bytes.
async function readGltf(data, resourcePath) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const { doc, binary } = gltfDocument(bytes);
  checkRequiredExtensions(doc);
  const blobs = [];
  try {
    let data = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    if (!binary) {
      data = JSON.stringify(replaceDataUris(doc, ({ type, bytes: held }) => {
        blobs.push(URL.createObjectURL(new Blob([held], { type })));
        return blobs[blobs.length - 1];
      }));
    }
    try {
      await Promise.all(decodersNeeded(doc).map(decoder));
      return await loader.parseAsync(data, resourcePath);
    } catch (error) {
      throw new Error(loaderFailureText(error));
    }
  } finally {
    for (const address of blobs) URL.revokeObjectURL(address);
  }
}

const toMatrix = (elements) => new THREE.Matrix4().fromArray(elements);

// The view is drawn on demand: after a content is added, a camera change
// (its easing included), a resize and a fit; then it rests. The viewport
// says which: data-view "drawing" while a frame is due, "settled" once the
// last one is drawn and nothing moves.
let frameDue = false;

function drawFrame() {
  frameDue = false;
  // While a drag eases out, this moves the camera and asks for the next frame.
  controls.update();
  renderer.render(scene, camera);
  if (!frameDue) viewport.dataset.view = 'settled';
}

function requestDraw() {
  if (frameDue) return;
  frameDue = true;
  viewport.dataset.view = 'drawing';
  requestAnimationFrame(drawFrame);
}

function place(object, elements) {
  object.applyMatrix4(toMatrix(elements));
  contentRoot.add(object);
  requestDraw();
}

let fittedBox = null;
// The camera looks at the content from here, at the fitted distance.
const viewDirection = new THREE.Vector3(1.35, 0.95, 1.35).normalize();

function fitView() {
  contentRoot.updateWorldMatrix(true, true);
  // Everything loaded, after its placement.
  const box = new THREE.Box3().setFromObject(contentRoot);
  if (box.isEmpty()) return;
  fittedBox = box.clone();
  const r = Math.max(box.getSize(new THREE.Vector3()).length() / 2, 1);
  const center = box.getCenter(new THREE.Vector3());
  contentRoot.position.sub(center);
  contentRoot.updateMatrixWorld(true);
  // A drag still easing out would carry the view away from the fit: end it.
  controls.enableDamping = false;
  controls.update();
  controls.enableDamping = true;
  controls.target.set(0, 0, 0);
  const { distance, near, far } = fitCamera(r, camera.fov, camera.aspect, coveredShare());
  camera.near = near;
  camera.far = far;
  camera.position.copy(viewDirection).multiplyScalar(distance);
  camera.updateProjectionMatrix();
  controls.update();
  grid.scale.setScalar(Math.max(r / 10, 0.1));
  requestDraw();
}

// The share of the view's height under the tool bar.
function coveredShare() {
  const height = Math.max(viewport.clientHeight, 1);
  return Math.min(Math.max(toolbar.getBoundingClientRect().bottom / height, 0), 0.5);
}

function resizeView() {
  const width = Math.max(viewport.clientWidth, 1);
  const height = Math.max(viewport.clientHeight, 1);
  renderer.setSize(width, height, false);
  camera.aspect = width / height;
  // What the camera looks at shows in the middle of the part below the tool bar.
  camera.setViewOffset(width, height, 0, (-coveredShare() * height) / 2, width, height);
  camera.updateProjectionMatrix();
  requestDraw();
}

const show = {
  async batched({ glb, resourcePath }, elements) {
    const gltf = await readGltf(glb, resourcePath);
    place(gltf.scene, elements);
  },
  points({ count, positions, colors }, elements) {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    if (colors) geometry.setAttribute('color', new THREE.BufferAttribute(colors, 3));
    const material = new THREE.PointsMaterial({
      size: 1.5,
      sizeAttenuation: true,
      vertexColors: Boolean(colors),
      color: colors ? 0xffffff : 0x70d39a,
    });
    geometry.setDrawRange(0, count);
    place(new THREE.Points(geometry, material), elements);
  },
  async gltf(url, elements) {
    const gltf = await readGltf(await walk.fetchBytes(url), folderOf(url));
    place(gltf.scene, elements);
  },
};

const view = {
  setTitle: (text) => { title.textContent = text; },
  setStatus: (text) => { status.textContent = text; },
  setStatusTooltip: (text) => { status.title = text; },
  showMessage(text, isError) {
    message.textContent = text;
    message.classList.toggle('error', isError);
    message.classList.remove('hidden');
  },
  hideMessage: () => message.classList.add('hidden'),
  async loadRoot(url) {
    const gltf = await readGltf(await walk.fetchBytes(url), folderOf(url));
    contentRoot.add(gltf.scene);
    requestDraw();
  },
  contentCount: () => contentRoot.children.length,
  fit: fitView,
};

message.addEventListener('click', () => message.classList.add('hidden'));
byId('reset-view').addEventListener('click', () => {
  if (!fittedBox) return;
  contentRoot.position.set(0, 0, 0);
  fitView();
});

const resizeObserver = new ResizeObserver(resizeView);
resizeObserver.observe(viewport);
resizeObserver.observe(toolbar);
resizeView();
controls.addEventListener('change', requestDraw);
requestDraw();

const walk = new PreviewWalk({
  fetch: (url) => fetch(url),
  show,
  onStarted: (n) => { status.textContent = `读取内容 ${n}`; },
});
startPreview(previewTarget(window.location.href, platformText(navigator)), walk, view);
